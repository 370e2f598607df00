#include "dnsmasq_quiet_read.h"

#include <errno.h>
#include <varo/core.h>

#include <string_view>
#include <thread>

namespace varo::dhcp {
namespace {

// A file of /proc, "" when it cannot be read.
std::string ProcFile(pid_t pid, const char* name) {
    std::string content;
    if (!core::ReadProcessFile(pid, name, content)) content.clear();
    return content;
}

}  // namespace

ProcessActivity ActivityOf(pid_t pid) {
    ProcessActivity a;
    const std::string wchan = ProcFile(pid, "wchan");
    a.polling = wchan.find("poll") != std::string::npos;
    // The kernel shows the wait channel only to whom may trace the process, "0" to others
    // (the API runs as a user of its own, dnsmasq as its own): a sleep stands in for it then,
    // since dnsmasq sleeps interruptibly only in its poll and in writes to its script helper,
    // which come between two rewrites of its lease file, never inside one.
    if (wchan == "0") {
        const std::string stat = ProcFile(pid, "stat");
        const size_t close = stat.rfind(')');
        a.polling = close != std::string::npos && stat.compare(close, 3, ") S") == 0;
    }
    const std::string status = ProcFile(pid, "status");
    for (const std::string_view line : core::SplitLines(status))
        if (line.find("ctxt_switches:") != std::string_view::npos) a.switches.append(line);
    return a;
}

bool QuietRead(pid_t pid, const std::string& systemPath, std::string& content) {
    const ProcessActivity before = ActivityOf(pid);
    if (!before.polling) return false;
    if (!core::ReadFile(systemPath, content)) return false;
    const ProcessActivity after = ActivityOf(pid);
    // An unreadable status gives two empty strings that would compare equal, so empty counters
    // reject the read.
    return after.polling && after.switches == before.switches && !before.switches.empty();
}

bool ReadWhenQuiet(pid_t pid, const std::string& systemPath, std::string& content,
                   std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // A process that is not polling fails the attempt without a file error, so a stale ENOENT
        // would end the loop wrongly.
        errno = 0;
        if (QuietRead(pid, systemPath, content)) return true;
        if (errno == ENOENT) return false;
        // Checked after the attempt, so even a deadline already past allows one read.
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = ETIMEDOUT;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace varo::dhcp
