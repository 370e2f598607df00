// The handlers' surface: every web-API handler of the module, one section per API group.
// A handler reads its parameters through its group's parser, runs the group's step and
// answers; a refusal on the way is one Outcome, mapped to the answer by Reply alone. The
// checks and steps of each group live in its own unit: server_config, wpad, reservation,
// client_list_api and dhcp_client; the shared request helpers in request.
#include "dhcp_base.h"

#include "client_list_api.h"
#include "dhcp_client.h"
#include "request.h"
#include "reservation.h"
#include "server_config.h"
#include "wpad.h"

using namespace varo::webapi;

// ============================== server configuration ==============================
// Version 2 of "set" and "delete" runs the version-1 handler as a polled task of the host.

void DHCPGet(VARO::APIRequest*, VARO::APIResponse* response) {
    Reply(response, serverconfig::List());
}

void DHCPSet(VARO::APIRequest* request, VARO::APIResponse* response) {
    Reply(response, serverconfig::ParseSet(Params(*request)).AndThen(serverconfig::Set));
}

void DHCPDelete(VARO::APIRequest* request, VARO::APIResponse* response) {
    Reply(response, serverconfig::ParseDelete(Params(*request)).AndThen(serverconfig::Delete));
}

void DHCPSetV2(VARO::APIRequest* request, VARO::APIResponse* response) {
    PollingTemplate(serverconfig::kTaskPrefix, request, response, DHCPSet);
}

void DHCPDeleteV2(VARO::APIRequest* request, VARO::APIResponse* response) {
    PollingTemplate(serverconfig::kTaskPrefix, request, response, DHCPDelete);
}

// ===================================== WPAD =======================================

void DHCPWpadGet(VARO::APIRequest* request, VARO::APIResponse* response) {
    Reply(response, wpad::ParseIfname(Params(*request)).AndThen(wpad::Read));
}

void DHCPWpadSet(VARO::APIRequest* request, VARO::APIResponse* response) {
    Reply(response, wpad::ParseSet(Params(*request)).AndThen(wpad::Write));
}

// ================================= reservations ===================================

template <class Policy>
void DHCPGetAddressReservation(VARO::APIRequest* /*request*/, VARO::APIResponse* response) {
    Reply(response, reservation::List<Policy>());
}

template VARO_EXPORT void DHCPGetAddressReservation<LeaseV4Only>(VARO::APIRequest*,
                                                                 VARO::APIResponse*);
template VARO_EXPORT void DHCPGetAddressReservation<LeaseV4V6>(VARO::APIRequest*,
                                                               VARO::APIResponse*);

void DHCPSetAddressReservation(VARO::APIRequest* request, VARO::APIResponse* response) {
    Reply(response, reservation::ParseSet(*request).AndThen(reservation::Replace));
}

// ================================== client list ===================================

template <class Policy>
void DHCPGetClientList(VARO::APIRequest* request, VARO::APIResponse* response) {
    Reply(response, clientlist::ParseList(*request).AndThen(clientlist::List<Policy>));
}

template VARO_EXPORT void DHCPGetClientList<LeaseV4Only>(VARO::APIRequest*, VARO::APIResponse*);
template VARO_EXPORT void DHCPGetClientList<LeaseV4V6>(VARO::APIRequest*, VARO::APIResponse*);

void DHCPClientListDeleteDevices(VARO::APIRequest* request, VARO::APIResponse* response) {
    Reply(response, clientlist::ParseDelete(Params(*request)).AndThen(clientlist::Remove));
}

// ============================ DHCP client settings ================================

void DHCPGetHostname(VARO::APIRequest* request, VARO::APIResponse* response) {
    Reply(response, dhcpclient::ParseGet(dhcpclient::kHostname, *request).AndThen(dhcpclient::Get));
}

void DHCPSetHostname(VARO::APIRequest* request, VARO::APIResponse* response) {
    Reply(response, dhcpclient::ParseSet(dhcpclient::kHostname, *request).AndThen(dhcpclient::Set));
}

void DHCPGetClientID(VARO::APIRequest* request, VARO::APIResponse* response) {
    Reply(response, dhcpclient::ParseGet(dhcpclient::kClientID, *request).AndThen(dhcpclient::Get));
}

void DHCPSetClientID(VARO::APIRequest* request, VARO::APIResponse* response) {
    Reply(response, dhcpclient::ParseSet(dhcpclient::kClientID, *request).AndThen(dhcpclient::Set));
}

void DHCPGetClassID(VARO::APIRequest* request, VARO::APIResponse* response) {
    Reply(response, dhcpclient::ParseGet(dhcpclient::kClassID, *request).AndThen(dhcpclient::Get));
}

void DHCPSetClassID(VARO::APIRequest* request, VARO::APIResponse* response) {
    Reply(response, dhcpclient::ParseSet(dhcpclient::kClassID, *request).AndThen(dhcpclient::Set));
}

void DHCPGetOption(VARO::APIRequest* request, VARO::APIResponse* response) {
    Reply(response, dhcpclient::ParseGet(dhcpclient::kOption, *request).AndThen(dhcpclient::Get));
}

void DHCPSetOption(VARO::APIRequest* request, VARO::APIResponse* response) {
    Reply(response, dhcpclient::ParseSet(dhcpclient::kOption, *request).AndThen(dhcpclient::Set));
}
