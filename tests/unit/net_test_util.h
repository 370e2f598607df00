// Helpers shared by the network library's tests (the file helpers, DirEntries and
// FileSizeLimit, are the support library's).
#pragma once

#include <varo/net.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace varo::test {

// The what() text of the varo::net::Error that `fn` throws, or "<no error>".
inline std::string ThrownText(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const varo::net::Error& e) {
        return e.what();
    }
    return "<no error>";
}

// Values that would run a command, expand a variable or end the quotes if a shell read them
// unescaped; each command would make `marker`.
inline std::vector<std::string> ShellHostileValues(const std::string& marker) {
    return {"$(touch " + marker + ")",
            "`touch " + marker + "`",
            "\";touch " + marker + ";\"",
            "\\$(touch " + marker + ")",
            "\\`touch " + marker + "`\\",
            "$HOME ${PATH} $$ $1",
            "'$(touch " + marker + ")'",
            "trailing \\",
            "a\"b\\\"c$"};
}

// The values of `names` after `/bin/sh` sourced `file` (empty for one it did not set), with
// the shell's own exit status; the shell starts with an empty environment.
inline std::vector<std::string> SourcedValues(const std::string& file,
                                              const std::vector<std::string>& names,
                                              int* status = nullptr) {
    std::string script = ". \"$1\" || exit 9";
    for (const std::string& name : names) script += "; printf '%s\\0' \"$" + name + "\"";
    const ProgramRun run =
        RunProgram({"/bin/sh", "-c", script, "sh", file}, {"*", "PATH=/usr/bin:/bin"});
    if (status) *status = run.status;
    std::vector<std::string> values;
    for (size_t start = 0; start < run.out.size();) {
        const size_t nul = run.out.find('\0', start);
        if (nul == std::string::npos) break;
        values.push_back(run.out.substr(start, nul - start));
        start = nul + 1;
    }
    return values;
}

}  // namespace varo::test
