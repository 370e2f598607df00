// Loading a web-API module, finding rows of its API table and running their handlers. `call`
// and `serve` share this: a module is opened once with dlopen, asked for its table through
// GetAPITable, and kept loaded for the life of the Module object.
#pragma once

#include <varo/webapi.h>

#include <string>

namespace varo::host {

class Module {
public:
    Module() = default;
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Opens the module at `path` and fetches its table. False with `error` set when the
    // file cannot be loaded or has no GetAPITable.
    [[nodiscard]] bool Load(const std::string& path, std::string& error);

    // The row of (api, version, method), or null with `error` naming what is unknown.
    const APITableEntry* Find(const std::string& api, int version, const std::string& method,
                              std::string& error) const;

    // Uses `table` (ended by its all-zero row) with no module loaded: for running the
    // routes in-process on a table of one's own.
    void UseTable(const APITableEntry* table) { table_ = table; }

    const APITableEntry* table() const { return table_; }

private:
    void* handle_ = nullptr;
    const APITableEntry* table_ = nullptr;
};

// The module that the build puts beside the program: <dir of the program>/../lib/<name>.
std::string DefaultModulePath();

// Runs the handler of `row` on a request with `params` and returns the answer.
VARO::APIResponse CallRow(const APITableEntry& row, const Json::Value& params);

// A handler's answer with the reason an error answer carries: the system-log lines the
// handler wrote during this call (handler_log.h), empty when it wrote none.
struct HandlerAnswer {
    VARO::APIResponse response;
    std::string reason;

    // The answer as `call` prints it and `serve` sends it: the response's line, with
    // "reason" after "data" in the error of an error answer that has one.
    [[nodiscard]] std::string Line() const;
};

// Runs the handler of `row` on `params` like CallRow, keeping the lines it logs meanwhile.
HandlerAnswer AnswerRow(const APITableEntry& row, const Json::Value& params);

// Parses `text` as JSON that must be an object. False with `error` set otherwise, and for
// parameters no handler should see: text that is not valid UTF-8, nesting deeper than
// kMaxJsonDepth, a string holding NUL or invalid UTF-8 (through escapes), a number past the
// 64-bit integers or not finite. Never throws.
[[nodiscard]] bool ParseParams(const std::string& text, Json::Value& params, std::string& error);

}  // namespace varo::host
