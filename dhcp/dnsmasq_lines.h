// The lines dnsmasq reads, built in one place: per-interface fragment and option lines, the
// network-boot lines, the two placeholder fragments, the WPAD option line, the IPv6
// fragment of dhcp-apply, the fragment and flag file names, and the flag files' one
// key (enable="yes"/"no"), read and written here only.
//
// Builders are pure: they take the values a caller has already checked (see validators.h)
// and return text; the readers and writers of flag files return what the file call
// answered and never log.
#pragma once

#include <string>
#include <string_view>

namespace varo::dhcp {

// ---- flag files ------------------------------------------------------------------------
// True when the server switch /etc/dhcpd/dhcpd.info says enable="yes".
[[nodiscard]] bool IsServerEnabled();

// ---- WPAD ------------------------------------------------------------------------------
// The WPAD option (252) of the interface's first numbered range (tag "<ifname>0"):
// "dhcp-option=tag:<ifname>0,252" followed by ",<url>" when `enable`, and a line feed.
// Switched off, the option goes out empty, which clients read as "no proxy settings".
std::string WpadOptionLine(std::string_view ifname, bool enable, std::string_view url);

}  // namespace varo::dhcp
