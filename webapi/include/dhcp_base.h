// The module's web-API handlers. Each takes the host's request and response objects,
// reads its parameters, calls the library and answers with SetSuccess or SetError.
// Codes: 4300 operation failed, 4302 bad parameter, 6630/6631 too many v4/v6 rules.
#pragma once

#include <varo/webapi.h>

#include "lease_policy.h"

namespace dhcp_errors {
inline constexpr int kFailed = 4300;
inline constexpr int kBadParam = 4302;
inline constexpr int kTooManyV4Rules = 6630;
inline constexpr int kTooManyV6Rules = 6631;
}  // namespace dhcp_errors

// Server configuration.
VARO_EXPORT void DHCPGet(VARO::APIRequest* request, VARO::APIResponse* response);
VARO_EXPORT void DHCPSet(VARO::APIRequest* request, VARO::APIResponse* response);
VARO_EXPORT void DHCPDelete(VARO::APIRequest* request, VARO::APIResponse* response);
VARO_EXPORT void DHCPSetV2(VARO::APIRequest* request, VARO::APIResponse* response);
VARO_EXPORT void DHCPDeleteV2(VARO::APIRequest* request, VARO::APIResponse* response);

// WPAD.
VARO_EXPORT void DHCPWpadGet(VARO::APIRequest* request, VARO::APIResponse* response);
VARO_EXPORT void DHCPWpadSet(VARO::APIRequest* request, VARO::APIResponse* response);

// Reservations.
template <class Policy>
VARO_EXPORT void DHCPGetAddressReservation(VARO::APIRequest* request, VARO::APIResponse* response);
VARO_EXPORT void DHCPSetAddressReservation(VARO::APIRequest* request, VARO::APIResponse* response);

// Client list.
template <class Policy>
VARO_EXPORT void DHCPGetClientList(VARO::APIRequest* request, VARO::APIResponse* response);
VARO_EXPORT void DHCPClientListDeleteDevices(VARO::APIRequest* request,
                                             VARO::APIResponse* response);

// The device's own DHCP client settings.
VARO_EXPORT void DHCPGetHostname(VARO::APIRequest* request, VARO::APIResponse* response);
VARO_EXPORT void DHCPSetHostname(VARO::APIRequest* request, VARO::APIResponse* response);
VARO_EXPORT void DHCPGetClientID(VARO::APIRequest* request, VARO::APIResponse* response);
VARO_EXPORT void DHCPSetClientID(VARO::APIRequest* request, VARO::APIResponse* response);
VARO_EXPORT void DHCPGetClassID(VARO::APIRequest* request, VARO::APIResponse* response);
VARO_EXPORT void DHCPSetClassID(VARO::APIRequest* request, VARO::APIResponse* response);
VARO_EXPORT void DHCPGetOption(VARO::APIRequest* request, VARO::APIResponse* response);
VARO_EXPORT void DHCPSetOption(VARO::APIRequest* request, VARO::APIResponse* response);

extern "C" {
VARO_EXPORT extern const APITableEntry gTable[];
VARO_EXPORT const APITableEntry* GetAPITable(void);
}
