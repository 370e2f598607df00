// Client list: the lease-log lock around both methods, the log line of each failure of
// the client-list pass (dhcp/client_list, which does not log), and the checks of the
// identifiers "delete_devices" removes.
//
// "delete_devices" never edits dnsmasq's lease file under a running dnsmasq: dnsmasq holds
// its leases in memory and rewrites the whole file on its next lease event, so an edit
// under it would be undone (and its queued script events would log the devices again).
// While this root's dnsmasq runs, the removal has it release the devices' leases itself
// (RemoveInRunningService): dnsmasq keeps serving, and the restart that ends the removal
// finds the configuration unchanged and keeps it running. Otherwise (check mode, dnsmasq
// not running, or a release that did not take) it stops dnsmasq through the service
// script, which returns once dnsmasq and its script helper are gone (every queued event is
// in the log by then), removes the devices from both files under the lease-log lock, and
// restarts dnsmasq: the new dnsmasq reads the file without them.
#include "client_list_api.h"

#include <varo/core.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "dhcp_log.h"
#include "dnsmasq_lines.h"
#include "lease_passes.h"
#include "paths.h"
#include "service_state.h"
#include "validators.h"
#include "varodhcp.h"

namespace varo::webapi::clientlist {

namespace {

using varo::dhcp::ClientPass;

// The budget of ten one-second tries (about 10 s before "get filelock failed"), spent in
// tries 10 ms apart: a recorder run holds the lock for milliseconds, and a caller that
// meets one should not sleep a whole second. A lock not taken is logged. Whoever takes the
// lock first undoes what a removal killed half-way left (dhcp/client_list.h), so a device
// that still holds its lease is in the log before anything reads it.
varo::core::FileLock TakeLeaseLogLock() {
    varo::core::FileLock lock = varo::core::LockWithRetries(varo::dhcp::paths::kLeaseLock, 1000,
                                                            std::chrono::milliseconds(10));
    if (!lock.held()) {
        VARO_LOG_ERR("get filelock failed");
        return lock;
    }
    const varo::dhcp::RemovalRepair repair = varo::dhcp::RepairInterruptedRemovals();
    if (repair.dropped != 0 || repair.restored != 0)
        VARO_LOG_WARN(
            "Undid a device removal that did not finish: %d release requests dropped, "
            "%d leases back in the lease log",
            repair.dropped, repair.restored);
    return lock;
}

void ReleaseLeaseLogLock(varo::core::FileLock& lock) {
    if (lock.Unlock() != 1) VARO_LOG_ERR("failed to free filelock");
}

Outcome<> CollectLocked(const std::string& ifname,
                        const std::function<void(const varo::dhcp::ClientEntry&)>& visit) {
    switch (varo::dhcp::VisitClients(ifname, visit)) {
        case ClientPass::kDone:
            break;
        case ClientPass::kRefreshFailed:
            VARO_LOG_ERR("Updating leasetime failed");
            return Failed(Desc("updating leasetime failed"));
    }
    return Done{};
}

// One identifier list of "delete_devices": its member, the check of each element and the
// log texts of its two refusals.
struct DeviceList {
    const char* member;
    bool (*isValid)(std::string_view id);
    const char* notArray;
    const char* badElement;
};

// An IPv4 client is named as the list shows it: its MAC address, or for other hardware
// than Ethernet the typed form dnsmasq gives ("06-02:11:22:33:55:04").
constexpr DeviceList kV4Devices{"ipv4", &varo::dhcp::IsHardwareIdentifier, "Wrong ipv4 parameter",
                                "Wrong ipv4 mac list"};
constexpr DeviceList kV6Devices{"ipv6", &varo::dhcp::IsClientIdentifier, "Wrong ipv6 parameter",
                                "Wrong ipv6 clientID list"};

// A string that the list's check accepts and that the system does not keep for itself.
bool IsDeviceId(const DeviceList& list, const Json::Value& element) {
    if (!element.isString()) return false;
    const std::string id = element.asString();
    return list.isValid(id) && !varo::dhcp::IsSystemReservedMac(id);
}

// Collects the list, when present, into `ids`.
Outcome<> ReadDeviceIds(const Json::Value& params, const DeviceList& list,
                        std::set<std::string>& ids) {
    const Json::Value* elements = Member(params, list.member);
    if (!elements) return Done{};
    if (!elements->isArray()) {
        VARO_LOG_ERR("%s", list.notArray);
        return BadParam();
    }
    for (const Json::Value& element : *elements) {
        if (!IsDeviceId(list, element)) {
            VARO_LOG_ERR("%s", list.badElement);
            return BadParam();
        }
        ids.insert(element.asString());
    }
    return Done{};
}

// The removal pass of both families; the caller holds the lock.
bool RemoveLocked(const Devices& devices) {
    return varo::dhcp::RemoveDevices({devices.v4, devices.v6}) != -1;
}

// The restart that ends every removal. A removal that was done stays when the restart
// fails (it is what was asked, and neither lease file holds the devices any more), so the
// refusal says what the removal did and the state the service is in now: the removal
// stopped dnsmasq, and a failed restart may leave it down.
Outcome<> Restart(const char* removal) {
    const int status = restartDHCPServer();
    if (status == 0) return Done{};
    VARO_LOG_ERR("%s; %s: %s", removal, varo::dhcp::RestartResultText(status).c_str(),
                 varo::dhcp::DhcpServiceState().c_str());
    return Failed();
}

}  // namespace

Outcome<std::string> ParseList(const VARO::APIRequest& request) {
    return InterfaceParam(request, Desc("bad interface name"));
}

Outcome<> Collect(const std::string& ifname,
                  const std::function<void(const varo::dhcp::ClientEntry&)>& visit) {
    if (!varo::dhcp::IsServerEnabled()) return Done{};
    varo::core::FileLock lock = TakeLeaseLogLock();
    if (!lock.held()) return Failed(Desc("get filelock failed"));
    Outcome<> collected = CollectLocked(ifname, visit);
    ReleaseLeaseLogLock(lock);
    return collected;
}

Outcome<Devices> ParseDelete(const Json::Value& params) {
    if (!Member(params, kV4Devices.member) && !Member(params, kV6Devices.member)) {
        VARO_LOG_ERR("Both ipv4 and ipv6 parameter is not exist");
        return BadParam();
    }
    Devices devices;
    Outcome<> v4 = ReadDeviceIds(params, kV4Devices, devices.v4);
    if (!v4.ok()) return v4.refusal();
    Outcome<> v6 = ReadDeviceIds(params, kV6Devices, devices.v6);
    if (!v6.ok()) return v6.refusal();
    return devices;
}

namespace {

// How a removal inside the running dnsmasq ended.
enum class Release { kDone, kFailed, kFallBack };

// The removal inside the running dnsmasq. Under the lease-log lock: the devices' records
// leave the log, and release requests of their leases are added to the requests file
// (from then on the recorder writes no record of those leases, whatever event dnsmasq
// queued for them before the release); then, the lock let go so the recorder can run
// dnsmasq's "del" events, the service script has dnsmasq release the leases and waits
// until its file holds none of them. kFailed: the log could not be edited (nothing
// changed). kFallBack: dnsmasq did not release them all (the script said why on stderr);
// the removal then stops dnsmasq as when it does not run, which also clears the requests.
Release RemoveInRunningService(const Devices& devices) {
    varo::core::FileLock lock = TakeLeaseLogLock();
    if (!lock.held()) return Release::kFailed;
    std::vector<std::string> requests;
    if (!varo::dhcp::PlanReleases(devices.v4, devices.v6, requests)) {
        ReleaseLeaseLogLock(lock);
        return Release::kFallBack;
    }
    // The log first: a log that cannot be edited (logged by the removal) leaves both files
    // and the running dnsmasq as they were. The requests follow under the same lock, so no
    // recorder run comes between the two.
    if (varo::dhcp::RemoveDevices({devices.v4, devices.v6}, varo::dhcp::RemovalFiles::kLogOnly) ==
        -1) {
        ReleaseLeaseLogLock(lock);
        return Release::kFailed;
    }
    const bool requested = requests.empty() || varo::dhcp::AddReleaseRequests(requests);
    ReleaseLeaseLogLock(lock);
    if (!requested || (!requests.empty() && !varo::dhcp::ReleaseInDhcpService()))
        return Release::kFallBack;
    // A restart for another change meanwhile clears the requests, and its new dnsmasq reads
    // the leases back from its file: the removal is done only when the file holds none.
    std::vector<std::string> left;
    varo::core::FileLock check = TakeLeaseLogLock();
    const bool released =
        check.held() && varo::dhcp::PlanReleases(devices.v4, devices.v6, left) && left.empty();
    if (check.held()) ReleaseLeaseLogLock(check);
    return released ? Release::kDone : Release::kFallBack;
}

}  // namespace

Outcome<> Remove(const Devices& devices) {
    if (!devices.v4.empty() || !devices.v6.empty()) {
        // The lock is first taken only to learn that it can be had and that the log can
        // be read: a removal that fails there leaves the server alone, as it always did.
        // It is let go for the stop, since the script helper's last recorder runs need it
        // before dnsmasq is gone.
        {
            varo::core::FileLock probe = TakeLeaseLogLock();
            if (!probe.held()) return Failed();
            if (!varo::dhcp::LeaseLogReadable()) {
                (void)RemoveLocked(devices);  // fails at the read, with its log lines
                ReleaseLeaseLogLock(probe);
                return Failed();
            }
            ReleaseLeaseLogLock(probe);
        }
        if (varo::dhcp::IsDhcpServiceRunning()) {
            switch (RemoveInRunningService(devices)) {
                case Release::kDone:
                    return Restart("Removed the devices");
                case Release::kFailed:
                    return Failed();
                case Release::kFallBack:
                    break;
            }
        }
        varo::dhcp::StopDhcpService();
        varo::core::FileLock lock = TakeLeaseLogLock();
        const bool removed = lock.held() && RemoveLocked(devices);
        if (lock.held()) ReleaseLeaseLogLock(lock);
        if (!removed) {
            // dnsmasq was stopped: it serves again, whatever the removal left.
            static_cast<void>(Restart("Did not remove the devices"));
            return Failed();
        }
        return Restart("Removed the devices");
    }
    return Restart("Removed no device");
}

}  // namespace varo::webapi::clientlist
