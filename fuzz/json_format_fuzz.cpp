// Fuzzes the JSON format check with arbitrary parameter objects against the server
// configuration template: it must never throw out of the check.
#include <json/json.h>
#include <stddef.h>
#include <stdint.h>
#include <varo/webapi.h>

#include <memory>
#include <string>

namespace {
constexpr char kFormat[] =
    "{\"ifname\": \"string\", \"ipv4\": {\"enable\": \"bool\", \"prefix\": \"uint\", "
    "\"begin\": \"string\"}}";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    const char* begin = reinterpret_cast<const char*>(data);
    if (!reader->parse(begin, begin + size, &value, &errors)) return 0;
    std::string reason;
    IsJsonMatchFormat(kFormat, value, reason);
    IsJsonMatchFormat(std::string(begin, size), value);
    return 0;
}
