// release_requests: the format of the device removal's release requests, whether the
// removal that wrote one can still carry it out, and the lookup of its lease in dnsmasq's
// lease file. Relies on the core library, service_state for the running dnsmasq and
// dnsmasq_quiet_read for reading its file while it runs; it does not log.
#include "release_requests.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>
#include <varo/core.h>

#include "dnsmasq_quiet_read.h"
#include "paths.h"
#include "service_state.h"

namespace varo::dhcp {

namespace {

constexpr std::string_view kOwnerKey = "owner=";

// Field 22 of /proc/<pid>/stat (the start time in clock ticks since boot), or none. The
// fields are counted after the command name's closing parenthesis, since the name itself
// may hold blanks and parentheses.
std::optional<std::string> StartTicks(pid_t pid) {
    std::string stat;
    if (!core::ReadProcessFile(pid, "stat", stat)) return std::nullopt;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // After ") ": field 3 (the state) is the first.
    const std::vector<std::string_view> fields =
        core::SplitFields(std::string_view(stat).substr(close + 2), ' ');
    if (fields.size() < 20 || fields[19].empty()) return std::nullopt;
    return std::string(fields[19]);
}

}  // namespace

std::string OwnRequestOwner() {
    const pid_t self = getpid();
    return std::string(kOwnerKey) + std::to_string(self) + "." + StartTicks(self).value_or("0");
}

std::vector<ReleaseRequest> ParseReleaseRequests(std::string_view content) {
    std::vector<ReleaseRequest> requests;
    for (const std::string_view line : core::SplitLines(content)) {
        const std::vector<std::string_view> f = core::SplitFields(line, ' ');
        if (f.size() < 4) continue;
        ReleaseRequest r;
        r.line = line;
        r.ifname = f[1];
        r.address = f[2];
        r.identifier = f[3];
        for (size_t i = 4; i < f.size(); ++i)
            if (f[i].substr(0, kOwnerKey.size()) == kOwnerKey) r.owner = f[i];
        requests.push_back(r);
    }
    return requests;
}

bool OwnerAlive(std::string_view owner) {
    if (owner.substr(0, kOwnerKey.size()) != kOwnerKey) return false;
    owner.remove_prefix(kOwnerKey.size());
    const size_t dot = owner.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot > 10) return false;
    const std::string pidText(owner.substr(0, dot));
    if (pidText.find_first_not_of("0123456789") != std::string::npos) return false;
    const std::optional<std::string> started =
        StartTicks(static_cast<pid_t>(atol(pidText.c_str())));
    return started && *started == owner.substr(dot + 1);
}

bool ServiceScriptBusy() {
    // Opened for reading only, never created: a script that never ran holds nothing.
    core::UniqueFd fd(::open(core::SysPath(paths::kServiceScriptLock).c_str(),
                             O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return false;
    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc != 0 && errno == EWOULDBLOCK;
}

std::optional<DnsmasqLease> FindDnsmasqLease(std::string_view content, std::string_view address,
                                             std::string_view identifier) {
    for (const std::string_view line : core::SplitLines(content)) {
        const std::vector<std::string_view> f = core::SplitFields(line, ' ');
        if (f.size() != 5 || f[2] != address) continue;
        const bool v6 = address.find(':') != std::string_view::npos;
        const std::string_view id = v6 ? f[4] : f[1];
        if (id != identifier) continue;
        return DnsmasqLease{f[0], id, f[2], f[3] == "*" ? std::string_view() : f[3]};
    }
    return std::nullopt;
}

std::string LeaseLogRecordOf(const DnsmasqLease& lease, std::string_view ifname) {
    std::string record;
    for (const std::string_view field :
         {lease.expiry, lease.identifier, lease.address, lease.hostname})
        record.append(field).push_back(' ');
    return record.append(ifname);
}

bool ReadDnsmasqLeaseFile(std::string& content, std::chrono::milliseconds wait) {
    const std::optional<pid_t> dnsmasq = RunningDnsmasqPid();
    if (!dnsmasq) return core::ReadFile(paths::kDnsmasqLeases, content);
    return ReadWhenQuiet(*dnsmasq, paths::kDnsmasqLeases, content,
                         std::chrono::steady_clock::now() + wait);
}

}  // namespace varo::dhcp
