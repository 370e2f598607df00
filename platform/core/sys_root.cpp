// The system-root mapping. Every absolute system path the project reads, writes, locks or
// runs goes through SysPath, so a test or the demo can run the whole system inside a
// directory named by $VARO_SYSROOT. The variable is read at each use on purpose: tests set
// a fresh root per case.
#include <stdlib.h>

#include "varo/core.h"

namespace varo::core {

std::string SysPath(std::string_view systemPath) {
    const char* root = ::getenv("VARO_SYSROOT");
    if (root == nullptr || *root == '\0' || systemPath.empty() || systemPath.front() != '/')
        return std::string(systemPath);
    std::string mapped(root);
    while (mapped.size() > 1 && mapped.back() == '/') mapped.pop_back();
    if (mapped == "/") return std::string(systemPath);
    mapped.append(systemPath);
    return mapped;
}

}  // namespace varo::core
