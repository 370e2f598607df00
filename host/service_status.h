// The DHCP service as the page shows it on every view: whether it is switched on and whether
// this root's dnsmasq runs (the DHCP library's own test, dhcp/service_state.h), what the last
// apply did (the service script's check result from its files, and the last change or restart
// made through this host with its reason), the last lines of dnsmasq's log, and a restart
// through the service script. The module stays the owner of the service: the restart runs
// the same script verb as the module's restartDHCPServer, so the host can say why it failed
// (the script's standard error) where the module's log line only says that it did.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace varo::host {

// What a program run with RunCaptured gave: its exit status (-1 when it could not be run or
// was killed) and its standard output and error together, cut after kMaxCapture bytes.
struct ProgramRun {
    int status = -1;
    std::string output;
};
inline constexpr size_t kMaxCapture = 256 * 1024;

// Runs argv[0] (a path, no shell) with argv and waits; standard input is /dev/null.
[[nodiscard]] ProgramRun RunCaptured(const std::vector<std::string>& argv);

// "/etc/rc.network nat-restart-dhcp" of this root; its words on standard error, one line each
// starting "rc.network: ", are its reasons.
[[nodiscard]] ProgramRun RunServiceRestart();

// The reason a failed run of the service script gives: its lines without the program's
// prefix, joined by "; ".
[[nodiscard]] std::string ScriptReason(const ProgramRun& run);

// The last lines of dnsmasq's log and where they come from: {"source":"journal"|"file"|
// "none", "name", "lines":[...]}. A root whose rc.network.conf names a file in DNSMASQ_LOG
// reads that file's end; one whose dnsmasq systemd runs (DHCP_SERVICE=systemd) reads the
// journal of `unit` through the service's door (dhcp-control log, 1 to 500 lines); any other
// has none to show ("name" says why).
[[nodiscard]] Json::Value DnsmasqLog(size_t lines, const std::string& unit = "varo-dnsmasq");

// The last `count` lines of `text`.
[[nodiscard]] std::vector<std::string> LastLines(std::string_view text, size_t count);

// Whether this root's configuration is served on this machine's interfaces: DHCP_MODE
// "serve" in its rc.network.conf (a device's service root, the end-to-end tests). In
// "check" the script only checks what it assembles (the demo, whose interfaces are made up).
[[nodiscard]] bool ServesOnThisMachine();

class ServiceStatus {
public:
    // {"configured", "running", "pid", "served", "mode", "last_check", "last_apply"}: "served"
    // is switched on and running; "last_check" is the script's last check of an assembled
    // configuration ({"passed", "at", "reason"}, null before any); "last_apply" the last change
    // or restart made through this host ({"at", "what", "ok", "reason"}, null before any).
    [[nodiscard]] Json::Value Status() const;

    // Notes the result of a change or restart (`what` names it, e.g. "restart").
    void RecordApply(std::string what, bool ok, std::string reason);

    // Runs the service script's restart and records it: {"ok", "reason", "running"}.
    Json::Value Restart();

private:
    struct Apply {
        int64_t at = 0;
        std::string what;
        bool ok = false;
        std::string reason;
    };
    mutable std::mutex mutex_;
    std::optional<Apply> last_;
};

}  // namespace varo::host
