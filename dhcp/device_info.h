// Facts of the device that the DHCP handlers read from "/etc.defaults/varoinfo.conf"
// (key="value" lines written by the system image). Nothing here logs.
#pragma once

namespace varo::dhcp {

// The limit that holds when the file does not set one.
inline constexpr int kDefaultReservationRuleLimit = 500;

// The most reservation rules of each address family, "reservation_rule_max_count". The
// whole value must be one base-10 integer (leading white space and a sign allowed);
// anything else, a missing key or an unreadable file gives the default. A value beyond
// 32 bits is held at the nearest bound rather than wrapped into a different limit.
[[nodiscard]] int ReservationRuleLimit();

}  // namespace varo::dhcp
