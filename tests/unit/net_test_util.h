// Helpers shared by the network library's tests.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <varo/net.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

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

// The names in a real directory, sorted, without "." and "..".
inline std::vector<std::string> DirEntries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Files larger than `bytes` cannot be written while it lives (root ignores permission bits,
// so a size limit is how a test makes a write fail).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, oldHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    sighandler_t oldHandler_;
};

}  // namespace varo::test
