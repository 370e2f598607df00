// The module's API table and entry point. The table is data: one row per (API name,
// version, method), read top to bottom like the documentation, ended by an all-zero row.
#include "api_params.h"
#include "dhcp_base.h"

// The API names live with the methods' parameter descriptions.
using varo::api::kClassID;
using varo::api::kClientID;
using varo::api::kClientList;
using varo::api::kHostname;
using varo::api::kOption;
using varo::api::kReservation;
using varo::api::kServer;
using varo::api::kWpad;

extern "C" {

const APITableEntry gTable[] = {
    // -- server configuration --
    {kServer, 1, "get", &DHCPGet},
    {kServer, 1, "set", &DHCPSet},
    {kServer, 2, "set", &DHCPSetV2},
    {kServer, 1, "delete", &DHCPDelete},
    {kServer, 2, "delete", &DHCPDeleteV2},
    // -- WPAD --
    {kWpad, 1, "get", &DHCPWpadGet},
    {kWpad, 1, "set", &DHCPWpadSet},
    // -- reservations --
    {kReservation, 1, "get", &DHCPGetAddressReservation<LeaseV4Only>},
    {kReservation, 2, "get", &DHCPGetAddressReservation<LeaseV4V6>},
    {kReservation, 1, "set", &DHCPSetAddressReservation},
    // -- client list --
    {kClientList, 1, "list", &DHCPGetClientList<LeaseV4Only>},
    {kClientList, 2, "list", &DHCPGetClientList<LeaseV4V6>},
    {kClientList, 1, "delete_devices", &DHCPClientListDeleteDevices},
    // -- DHCP client settings --
    {kHostname, 1, "get", &DHCPGetHostname},
    {kHostname, 1, "set", &DHCPSetHostname},
    {kClientID, 1, "get", &DHCPGetClientID},
    {kClientID, 1, "set", &DHCPSetClientID},
    {kClassID, 1, "get", &DHCPGetClassID},
    {kClassID, 1, "set", &DHCPSetClassID},
    {kOption, 1, "get", &DHCPGetOption},
    {kOption, 1, "set", &DHCPSetOption},
    {nullptr, 0, nullptr, nullptr},
};

const APITableEntry* GetAPITable(void) { return gTable; }

}  // extern "C"
