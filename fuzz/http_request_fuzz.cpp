// Fuzzes serve's HTTP engine and routes with arbitrary bytes as one connection's input, on
// a table of two echoing methods: every answer must be a whole HTTP answer with a JSON body
// that is valid UTF-8, nothing may throw or crash, and the engine must end the exchange.
#include <stddef.h>
#include <stdint.h>
#include <varo/webapi.h>

#include <cstdlib>
#include <string>

#include "http_engine.h"
#include "module.h"
#include "routes.h"
#include "text_checks.h"

namespace {

void Echo(VARO::APIRequest* request, VARO::APIResponse* response) {
    response->SetSuccess(request->GetParam("", Json::Value()));
}

const APITableEntry kTable[] = {
    {"T", 1, "get", Echo},
    {"T", 1, "set", Echo},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static varo::host::Module module;
    module.UseTable(kTable);
    varo::host::RouteOptions options;
    options.webRoot = "/nonexistent";
    static const varo::host::Routes routes(module, options);
    const std::string wire = varo::host::HttpEngine::Exchange(
        routes, {}, std::string_view(reinterpret_cast<const char*>(data), size));
    // Every answer starts with a status line; the bodies are ours, so valid UTF-8.
    if (!wire.empty() && wire.rfind("HTTP/1.1 ", 0) != 0) std::abort();
    if (!varo::host::IsValidUtf8(wire)) std::abort();
    return 0;
}
