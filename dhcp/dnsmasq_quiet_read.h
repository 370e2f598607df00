// Reads of dnsmasq's lease file while dnsmasq runs. dnsmasq rewrites the file in place
// (truncate, write, fsync) after each lease change, so a plain read can meet a rewrite
// half-way and see the file cut short: the leases it writes last missing. A read counts
// only when dnsmasq sat in its poll, without a single context switch, from before the read
// to after it: dnsmasq writes the file only between two polls, so such a read never meets
// a rewrite half-way. Used by the device removal and by lease-release (no logging here).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace varo::dhcp {

// What /proc tells of a process: whether it sleeps in poll (its wait channel), and its
// context switches so far.
struct ProcessActivity {
    bool polling = false;
    std::string switches;
};
[[nodiscard]] ProcessActivity ActivityOf(pid_t pid);

// One read of the file of `systemPath` while dnsmasq `pid` sat in its poll throughout;
// false when it did not, or the file could not be read (errno then says why).
[[nodiscard]] bool QuietRead(pid_t pid, const std::string& systemPath, std::string& content);

// QuietRead, tried a millisecond apart until `deadline`. False at the deadline (errno
// ETIMEDOUT) and at once when the file does not exist (errno ENOENT).
[[nodiscard]] bool ReadWhenQuiet(pid_t pid, const std::string& systemPath, std::string& content,
                                 std::chrono::steady_clock::time_point deadline);

}  // namespace varo::dhcp
