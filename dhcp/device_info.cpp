// The device facts file, read through the core library's key-value reader.
#include "device_info.h"

#include <varo/core.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "paths.h"

namespace varo::dhcp {

namespace {
constexpr char kReservationLimitKey[] = "reservation_rule_max_count";
}  // namespace

int ReservationRuleLimit() {
    char value[VLIBC_TEXT_MAX] = {};
    if (VLIBCFileGetKeyValue(paths::kVaroInfo, kReservationLimitKey, value, sizeof(value), 0) <= 0)
        return kDefaultReservationRuleLimit;
    char* end = nullptr;
    const long long parsed = std::strtoll(value, &end, 10);
    // No digits leaves `end` at the start; trailing text leaves it short of the terminator, so
    // "500x" and "500 " both give the default.
    if (end == value || *end != '\0') return kDefaultReservationRuleLimit;
    // strtoll saturates on overflow, so errno needs no check: 3000000000 becomes 2147483647. Zero
    // and negative values pass through.
    return static_cast<int>(std::clamp<long long>(parsed, INT32_MIN, INT32_MAX));
}

}  // namespace varo::dhcp
