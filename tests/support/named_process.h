// A real process whose command name is "named", for tests of code that looks for a
// running DNS server: a copy of sleep under that name, started by the support runner with
// argv[0] "named", so /proc/PID/comm, /proc/PID/stat and argv[0] all say "named". Killed
// and reaped on Stop or destruction.
#pragma once

#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>

#include "test_support.h"

namespace varo::test {

class NamedProcess {
public:
    explicit NamedProcess(const std::string& dir) {
        const std::string exe = dir + "/named";
        std::filesystem::copy_file("/bin/sleep", exe,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
        StartOptions options;
        options.program = exe;
        process_.emplace(std::vector<std::string>{"named", "300"}, options);
        if (process_->pid() <= 0) process_.reset();
    }
    NamedProcess(const NamedProcess&) = delete;
    NamedProcess& operator=(const NamedProcess&) = delete;

    void Stop() {
        if (process_) process_->Stop(SIGKILL);
        process_.reset();
    }
    bool running() const { return process_.has_value(); }

private:
    std::optional<StartedProgram> process_;
};

}  // namespace varo::test
