// Helpers shared by the network library's tests (the file helpers, DirEntries and
// FileSizeLimit, are the support library's).
#pragma once

#include <varo/net.h>

#include <functional>
#include <string>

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

}  // namespace varo::test
