// varodhcp: static-host lines and the reserved-host test, the remaining-time text and the
// lease record reader, the network-boot fragment, and service control.
#include <varo/core.h>

#include "dhcp_internal.h"
#include "dhcp_log.h"
#include "varodhcp.h"

namespace {
constexpr char kLogUnit[] = "varodhcp";
}  // namespace

// ============================== static-host lines =================================

// ============================ remaining-time text =================================

// ================================ network boot ====================================

// =============================== service control ==================================
