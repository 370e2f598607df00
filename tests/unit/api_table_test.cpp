// The module's API table, walked as the host walks it: the 21 documented rows in order,
// each (API, version, method) once, every row with its handler, then the all-zero row; the
// same table from every GetAPITable call. Handlers are named through the dynamic symbol
// table (dladdr), which also shows that each one is exported.
#include <cxxabi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "dhcp_base.h"

namespace {

struct Row {
    const char* api;
    int version;
    const char* method;
    const char* handler;  // demangled name without the return type and parameters
};

// The table as documented, top to bottom.
constexpr Row kDocumented[] = {
    {"VARO.Core.Network.DHCPServer", 1, "get", "DHCPGet"},
    {"VARO.Core.Network.DHCPServer", 1, "set", "DHCPSet"},
    {"VARO.Core.Network.DHCPServer", 2, "set", "DHCPSetV2"},
    {"VARO.Core.Network.DHCPServer", 1, "delete", "DHCPDelete"},
    {"VARO.Core.Network.DHCPServer", 2, "delete", "DHCPDeleteV2"},
    {"VARO.Core.Network.DHCPServer.WPAD", 1, "get", "DHCPWpadGet"},
    {"VARO.Core.Network.DHCPServer.WPAD", 1, "set", "DHCPWpadSet"},
    {"VARO.Core.Network.DHCPServer.Reservation", 1, "get",
     "DHCPGetAddressReservation<LeaseV4Only>"},
    {"VARO.Core.Network.DHCPServer.Reservation", 2, "get", "DHCPGetAddressReservation<LeaseV4V6>"},
    {"VARO.Core.Network.DHCPServer.Reservation", 1, "set", "DHCPSetAddressReservation"},
    {"VARO.Core.Network.DHCPServer.ClientList", 1, "list", "DHCPGetClientList<LeaseV4Only>"},
    {"VARO.Core.Network.DHCPServer.ClientList", 2, "list", "DHCPGetClientList<LeaseV4V6>"},
    {"VARO.Core.Network.DHCPServer.ClientList", 1, "delete_devices", "DHCPClientListDeleteDevices"},
    {"VARO.Core.Network.DHCPClient.Hostname", 1, "get", "DHCPGetHostname"},
    {"VARO.Core.Network.DHCPClient.Hostname", 1, "set", "DHCPSetHostname"},
    {"VARO.Core.Network.DHCPClient.ClientID", 1, "get", "DHCPGetClientID"},
    {"VARO.Core.Network.DHCPClient.ClientID", 1, "set", "DHCPSetClientID"},
    {"VARO.Core.Network.DHCPClient.ClassID", 1, "get", "DHCPGetClassID"},
    {"VARO.Core.Network.DHCPClient.ClassID", 1, "set", "DHCPSetClassID"},
    {"VARO.Core.Network.DHCPClient.Option", 1, "get", "DHCPGetOption"},
    {"VARO.Core.Network.DHCPClient.Option", 1, "set", "DHCPSetOption"},
};
constexpr size_t kDocumentedRows = std::size(kDocumented);
static_assert(kDocumentedRows == 21);

// "void DHCPGetClientList<LeaseV4V6>(VARO::APIRequest*, VARO::APIResponse*)" ->
// "DHCPGetClientList<LeaseV4V6>"; empty when the address is no exported symbol.
std::string HandlerName(APIHandler handler) {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(handler), &info) || !info.dli_sname) return "";
    if (info.dli_saddr != reinterpret_cast<void*>(handler)) return "";
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
    std::string name = status == 0 ? demangled.get() : info.dli_sname;
    if (name.rfind("void ", 0) == 0) name.erase(0, 5);
    return name.substr(0, name.find('('));
}

size_t RowCount(const APITableEntry* table) {
    size_t n = 0;
    while (table[n].api) ++n;
    return n;
}

TEST(ApiTable, EntryPointReturnsTheExportedTableEveryTime) {
    const APITableEntry* first = GetAPITable();
    EXPECT_EQ(first, gTable);
    EXPECT_EQ(GetAPITable(), first);
    void* self = dlopen(nullptr, RTLD_NOW);
    EXPECT_EQ(dlsym(self, "gTable"), static_cast<const void*>(gTable));
    EXPECT_EQ(dlsym(self, "GetAPITable"), reinterpret_cast<void*>(&GetAPITable));
}

TEST(ApiTable, TwentyOneRowsThenOneAllZeroRow) {
    ASSERT_EQ(RowCount(gTable), kDocumentedRows);
    const APITableEntry& end = gTable[kDocumentedRows];
    static const APITableEntry zero{};
    EXPECT_EQ(std::memcmp(&end, &zero, sizeof zero), 0);
}

TEST(ApiTable, RowsAreTheDocumentedOnesInOrderWithTheirHandlers) {
    ASSERT_EQ(RowCount(gTable), kDocumentedRows);
    std::set<std::tuple<std::string, int64_t, std::string>> seen;
    for (size_t i = 0; i < kDocumentedRows; ++i) {
        const APITableEntry& row = gTable[i];
        const Row& doc = kDocumented[i];
        SCOPED_TRACE(std::to_string(i + 1) + ": " + doc.api + " v" + std::to_string(doc.version) +
                     " " + doc.method);
        ASSERT_NE(row.method, nullptr);
        ASSERT_NE(row.handler, nullptr);
        EXPECT_STREQ(row.api, doc.api);
        EXPECT_EQ(row.version, doc.version);  // the whole 8 bytes: upper bytes zero
        EXPECT_STREQ(row.method, doc.method);
        EXPECT_EQ(HandlerName(row.handler), doc.handler);
        EXPECT_TRUE(seen.emplace(row.api, row.version, row.method).second) << "duplicate row";
    }
}

// The rows a host looks up directly are the module's own functions.
TEST(ApiTable, ServerConfigurationRowsCallTheHandlers) {
    const APIHandler handlers[] = {&DHCPGet, &DHCPSet, &DHCPSetV2, &DHCPDelete, &DHCPDeleteV2};
    for (size_t i = 0; i < std::size(handlers); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(gTable[i].handler, handlers[i]);
    }
}

}  // namespace
