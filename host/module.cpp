// Module loading and table lookup for the host program (see module.h).
#include "module.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace varo::host {

namespace {

constexpr char kModuleName[] = "libwebapi-DHCPServer.so";

}  // namespace

Module::~Module() {
    if (handle_) dlclose(handle_);
}

bool Module::Load(const std::string& path, std::string& error) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        error = "cannot load module " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    using GetTable = const APITableEntry* (*)();
    auto getTable = reinterpret_cast<GetTable>(dlsym(handle_, "GetAPITable"));
    if (!getTable) {
        error = "module " + path + " has no GetAPITable";
        return false;
    }
    table_ = getTable();
    if (!table_) {
        error = "module " + path + " returned no API table";
        return false;
    }
    return true;
}

const APITableEntry* Module::Find(const std::string& api, int version, const std::string& method,
                                  std::string& error) const {
    bool apiKnown = false;
    bool versionKnown = false;
    for (const APITableEntry* row = table_; row && row->api; ++row) {
        if (api != row->api) continue;
        apiKnown = true;
        if (row->version != version) continue;
        versionKnown = true;
        if (method == row->method && row->handler) return row;
    }
    if (!apiKnown) {
        error = "unknown API " + api;
    } else if (!versionKnown) {
        error = "unknown version " + std::to_string(version) + " of API " + api;
    } else {
        error =
            "unknown method " + method + " of API " + api + " version " + std::to_string(version);
    }
    return nullptr;
}

std::string DefaultModulePath() {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return std::string("../lib/") + kModuleName;
    std::string dir(exe, static_cast<size_t>(n));
    const size_t slash = dir.rfind('/');
    dir.erase(slash == std::string::npos ? 0 : slash);
    return std::filesystem::path(dir + "/../lib/" + kModuleName).lexically_normal().string();
}

VARO::APIResponse CallRow(const APITableEntry& row, const Json::Value& params) {
    VARO::APIRequest request(row.api, static_cast<int>(row.version), row.method, params);
    VARO::APIResponse response;
    RunHandler(row.handler, &request, &response);
    return response;
}

bool ParseParams(const std::string& text, Json::Value& params, std::string& error) {
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &params, &errors)) {
        std::string oneLine;
        for (char c : errors) oneLine += (c == '\n') ? ' ' : c;
        while (!oneLine.empty() && oneLine.back() == ' ') oneLine.pop_back();
        error = "bad JSON parameters: " + oneLine;
        return false;
    }
    if (!params.isObject()) {
        error = "parameters are not a JSON object";
        return false;
    }
    return true;
}

}  // namespace varo::host
