// A real process whose command name is "named", for tests of code that looks for a
// running DNS server: a copy of sleep under that name, so /proc/PID/comm, /proc/PID/stat
// and argv[0] all say "named". Killed and reaped on Stop or destruction.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

extern char** environ;

namespace varo::test {

class NamedProcess {
public:
    explicit NamedProcess(const std::string& dir) : exe_(dir + "/named") {
        std::filesystem::copy_file("/bin/sleep", exe_,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(exe_, std::filesystem::perms::owner_all);
        char arg0[] = "named";
        char arg1[] = "300";
        char* argv[] = {arg0, arg1, nullptr};
        if (posix_spawn(&pid_, exe_.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~NamedProcess() { Stop(); }
    NamedProcess(const NamedProcess&) = delete;
    NamedProcess& operator=(const NamedProcess&) = delete;

    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool running() const { return pid_ > 0; }

private:
    std::string exe_;
    pid_t pid_ = -1;
};

}  // namespace varo::test
