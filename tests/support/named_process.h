// A real process whose command name is "named", for tests of code that looks for a
// running DNS server: a copy of sleep under that name, started by the support runner with
// argv[0] "named", so /proc/PID/comm, /proc/PID/stat and argv[0] all say "named". Killed
// and reaped on Stop or destruction.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "test_support.h"

namespace varo::test {

// The process table is the whole machine's, and ctest's RESOURCE_LOCK orders only the tests
// of one run: another build's tests may run at the same time. So the tests that start a
// "named" hold this lock file shared while theirs lives, and a test that needs none running
// holds it exclusive; the file is the same for every run on the machine.
class NamedProcessLock {
public:
    enum Kind { kShared = LOCK_SH, kExclusive = LOCK_EX };
    explicit NamedProcessLock(Kind kind)
        : fd_(::open(
              (std::filesystem::temp_directory_path() / "varo-test-process-named.lock").c_str(),
              O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        if (fd_ < 0) return;
        while (::flock(fd_, kind) != 0)
            if (errno != EINTR) break;
    }
    ~NamedProcessLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    NamedProcessLock(const NamedProcessLock&) = delete;
    NamedProcessLock& operator=(const NamedProcessLock&) = delete;

private:
    int fd_;
};

class NamedProcess {
public:
    // `held`: the caller holds the lock already (exclusive), so no shared hold is taken.
    explicit NamedProcess(const std::string& dir, const NamedProcessLock* held = nullptr) {
        if (!held) lock_.emplace(NamedProcessLock::kShared);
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
    std::optional<NamedProcessLock> lock_;  // destroyed after process_: the named ends first
    std::optional<StartedProgram> process_;
};

}  // namespace varo::test
