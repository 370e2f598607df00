// All web-API handlers of the module. Each handler reads and checks its parameters, calls
// one library function and answers; JSON is only read through const Json::Value& after
// isMember/type tests, so no JsonCpp exception leaves a handler by accident.
#include "dhcp_base.h"

#include <varo/core.h>
#include <varo/net.h>

#include "dhcp_internal.h"
#include "dhcp_log.h"
#include "varodhcp.h"

namespace {
constexpr char kLogUnit[] = "dhcp_base";
}  // namespace

using namespace dhcp_errors;

// ============================== server configuration ==============================

// ===================================== WPAD =======================================

// ================================= reservations ===================================

// ================================== client list ===================================

// ============================ DHCP client settings ================================
