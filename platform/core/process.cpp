// Running programs and telling whether a process runs.
//
// VLIBCExec runs a program directly (no shell, so no argument is ever interpreted) and
// waits for it. Programs of the base system (/bin, /sbin, /usr) run from the real system;
// any other program path, and every argument that is an absolute path, is mapped under the
// system root, so "/etc/rc.network nat-restart-dhcp" runs the root's script and
// "/bin/mkdir -p /etc/dhcpd" makes the root's directory.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "varo/core.h"

extern char** environ;

namespace {

// /proc belongs to the running kernel, never to a system root: read it unmapped.
bool ReadProcFile(const std::string& path, std::string& out) {
    varo::core::FilePtr f(::fopen(path.c_str(), "re"));
    if (!f) return false;
    char buf[512];
    const size_t n = fread(buf, 1, sizeof buf, f.get());
    out.assign(buf, n);
    return n > 0;
}

bool IsBaseSystemProgram(const std::string& p) {
    for (const char* dir : {"/bin/", "/sbin/", "/usr/"})
        if (p.compare(0, strlen(dir), dir) == 0) return true;
    return false;
}

}  // namespace

extern "C" {

int VLIBCExec(const char* program, const char* arg1, const char* arg2, const char* arg3,
              const char* arg4) {
    if (program == nullptr || *program == '\0') {
        errno = EINVAL;
        return -1;
    }
    const std::string prog = IsBaseSystemProgram(program) ? program : varo::core::SysPath(program);
    std::vector<std::string> args{prog};
    for (const char* a : {arg1, arg2, arg3, arg4}) {
        if (a == nullptr) break;
        args.push_back(a[0] == '/' ? varo::core::SysPath(a) : a);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The program starts with no signal blocked: a caller may block signals to take them
    // with sigwait (the host's serve mode blocks SIGTERM and SIGINT), and a blocked mask
    // survives exec, so the service script and the dnsmasq it starts could not be stopped.
    posix_spawnattr_t attr;
    if (const int err = ::posix_spawnattr_init(&attr); err != 0) {
        errno = err;
        return -1;
    }
    sigset_t noSignals;
    sigemptyset(&noSignals);
    ::posix_spawnattr_setsigmask(&attr, &noSignals);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid;
    const int rc = ::posix_spawn(&pid, prog.c_str(), nullptr, &attr, argv.data(), environ);
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int VLIBCIsProcAlive(const char* name) {
    if (name == nullptr || *name == '\0') {
        errno = EINVAL;
        return -1;
    }
    const std::string wanted = std::string(name).substr(0, 15);
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return -1;
    std::unique_ptr<DIR, varo::core::Closer<&::closedir>> guard(proc);
    while (struct dirent* e = ::readdir(proc)) {
        if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        // /proc/PID/stat: "PID (comm) S ..."; comm may hold blanks and parentheses, so the
        // state is the character after the last ')'.
        std::string stat;
        if (!ReadProcFile(std::string("/proc/") + e->d_name + "/stat", stat)) continue;
        const size_t open = stat.find('(');
        const size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        if (stat.compare(open + 1, close - open - 1, wanted) != 0 ||
            close - open - 1 != wanted.size())
            continue;
        if (close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
        return 1;
    }
    return 0;
}

}  // extern "C"

namespace varo::core {

bool ReadProcessFile(pid_t pid, const char* name, std::string& out) {
    out.clear();
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace varo::core
