// Devices the administrator keeps from getting any lease: one dnsmasq line
// "dhcp-host=MAC,ignore" each in the host's own fragment beside the module's, which the
// service script assembles with the others (rc.network's assemble), so a block is in force
// through the same apply as any change. Each line follows a comment that says when the device
// was blocked and by which name the administrator knew it:
//   # blocked 1767530000 laptop
//   dhcp-host=02:00:00:50:01:50,ignore
// The file is replaced whole (core::ReplaceFile) and put back when the restart fails
// (core::ApplyOrPutBack), so the file in force is always one dnsmasq accepted. Changes are
// made one at a time.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varo::host {

inline constexpr char kBlockedHostsFile[] = "/etc/dhcpd/blocked-hosts.conf";

struct BlockedHost {
    std::string mac;    // lower case, colon-separated
    int64_t since = 0;  // Unix time of the block, 0 when the file does not say
    std::string name;   // what the administrator called the device; may be empty
};

// "aa:bb:cc:dd:ee:ff" of a MAC address written with ':' or '-' in any case, or nullopt.
[[nodiscard]] std::optional<std::string> CanonicalMac(std::string_view text);

// The blocks of a file's text; lines that are not blocks are skipped.
[[nodiscard]] std::vector<BlockedHost> ParseBlockedHosts(std::string_view text);
// The file's text for `hosts`.
[[nodiscard]] std::string BlockedHostsText(const std::vector<BlockedHost>& hosts);
// {"blocked":[{"mac","since","name"}]}
[[nodiscard]] Json::Value BlockedHostsJson(const std::vector<BlockedHost>& hosts);

// The outcome of a block or an unblock. `refusal` is set (and nothing changed) for a bad
// request; `reason` for a change the service did not take (the file was put back).
struct BlockChange {
    bool ok = false;
    bool changed = false;  // false: the MAC was already (un)blocked, nothing was applied
    std::string refusal;
    std::string reason;
};

class BlockedHosts {
public:
    [[nodiscard]] std::vector<BlockedHost> List() const;
    // Adds `mac` (with `name`, one line of at most 64 bytes) and applies it.
    [[nodiscard]] BlockChange Block(std::string_view mac, std::string_view name);
    // Takes `mac` out and applies it.
    [[nodiscard]] BlockChange Unblock(std::string_view mac);

private:
    // Writes `hosts` and runs the service script's restart; puts the old file back when it fails.
    [[nodiscard]] BlockChange Apply(const std::vector<BlockedHost>& hosts);

    std::mutex mutex_;
};

}  // namespace varo::host
