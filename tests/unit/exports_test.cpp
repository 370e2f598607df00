// The built module's dynamic symbols. The module is opened the way the host opens it
// (dlopen of $VARO_BUILD_DIR/lib/libwebapi-DHCPServer.so) and every name it must export is
// found with dlsym; `nm -D --defined-only` then shows that it exports nothing else.
//
// kExported lists the exports by their demangled names, with std::string written short
// and no blank between closing angle brackets;
// add a line for each new exported function. kAllowed says which names may be exported
// at all; extend it only for a new kind of deliberate export.
#include <cxxabi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <varo/webapi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Functions with C linkage appear as bare names because their symbols carry no parameter types.
// The template handlers begin with "void" because the demangled name of a template instance
// includes the return type. Long entries consist of adjacent literals that the compiler joins, so
// a comma forgotten between two entries would silently merge them into one name that is never
// found.
constexpr const char* kExported[] = {
    // entry point and table
    "GetAPITable",
    "gTable",
    // handlers
    "DHCPGet(VARO::APIRequest*, VARO::APIResponse*)",
    "DHCPSet(VARO::APIRequest*, VARO::APIResponse*)",
    "DHCPSetV2(VARO::APIRequest*, VARO::APIResponse*)",
    "DHCPDelete(VARO::APIRequest*, VARO::APIResponse*)",
    "DHCPDeleteV2(VARO::APIRequest*, VARO::APIResponse*)",
    "DHCPWpadGet(VARO::APIRequest*, VARO::APIResponse*)",
    "DHCPWpadSet(VARO::APIRequest*, VARO::APIResponse*)",
    "void DHCPGetAddressReservation<LeaseV4Only>(VARO::APIRequest*, VARO::APIResponse*)",
    "void DHCPGetAddressReservation<LeaseV4V6>(VARO::APIRequest*, VARO::APIResponse*)",
    "DHCPSetAddressReservation(VARO::APIRequest*, VARO::APIResponse*)",
    "void DHCPGetClientList<LeaseV4Only>(VARO::APIRequest*, VARO::APIResponse*)",
    "void DHCPGetClientList<LeaseV4V6>(VARO::APIRequest*, VARO::APIResponse*)",
    "DHCPClientListDeleteDevices(VARO::APIRequest*, VARO::APIResponse*)",
    "DHCPGetHostname(VARO::APIRequest*, VARO::APIResponse*)",
    "DHCPSetHostname(VARO::APIRequest*, VARO::APIResponse*)",
    "DHCPGetClientID(VARO::APIRequest*, VARO::APIResponse*)",
    "DHCPSetClientID(VARO::APIRequest*, VARO::APIResponse*)",
    "DHCPGetClassID(VARO::APIRequest*, VARO::APIResponse*)",
    "DHCPSetClassID(VARO::APIRequest*, VARO::APIResponse*)",
    "DHCPGetOption(VARO::APIRequest*, VARO::APIResponse*)",
    "DHCPSetOption(VARO::APIRequest*, VARO::APIResponse*)",
    // lease-entry policies
    "LeaseV4Only::LeaseV4Only()",
    "LeaseV4Only::operator()(std::string const&, std::string const&, std::string const&, "
    "std::string const&, std::string)",
    "LeaseV4V6::LeaseV4V6()",
    "LeaseV4V6::operator()(std::string const&, std::string const&, std::string const&, "
    "std::string const&, std::string)",
    // DHCP library: static-host file
    "writeStaticConf",
    "readStaticConf",
    "varo::dhcp::StaticFileRecord::StaticFileRecord(std::string, std::string, std::string)",
    "varo::dhcp::StaticFileRecord::isIpV4() const",
    "varo::dhcp::StaticFileManager::Exist()",
    "varo::dhcp::StaticFileManager::Load(std::vector<varo::dhcp::StaticFileRecord, "
    "std::allocator<varo::dhcp::StaticFileRecord>>&)",
    "varo::dhcp::StaticFileManager::Save(std::vector<varo::dhcp::StaticFileRecord, "
    "std::allocator<varo::dhcp::StaticFileRecord>> const&)",
    "varo::dhcp::IsSystemReservedMac(std::string const&)",
    // DHCP library: lease log and pruning
    "VARODHCPUpdateLease",
    "readClientList",
    "getExpireTime",
    "VARODHCPRemoveExpiredLease",
    "DHCPRemoveLeaseByMacs(std::set<std::string, std::less<std::string>, "
    "std::allocator<std::string>> const&, char const*)",
    "DHCPExtractLeaseRecord(char*, char*, char*, char*, char*, char const*)",
    // DHCP library: fragments, network boot, placeholders, service control
    "VARODHCPSetDhcpServerConfigFiles",
    "VARODHCPGetDhcpServerConf",
    "isIfTagEnable",
    "isSameApSubnet",
    "VARONetSetDhcpPXEServerConfigFiles",
    "VARONetGetDhcpPXEServerConf",
    "VARODHCPDecideDisableDNS",
    "VARODHCPGenFakeStaticFile",
    "restartDHCPServer",
    "disableDHCPServer",
    "isDHCPDActivate",
    "removeUnusedConf",
    "removeUnusedInfo",
};

// What the module may export, as patterns over the shortened demangled names.
const char* const kAllowed[] = {
    R"(GetAPITable|gTable)",
    R"((VARODHCP|VARONet)[A-Za-z]+)",
    R"(writeStaticConf|readStaticConf|readClientList|getExpireTime|isIfTagEnable)",
    R"(isSameApSubnet|restartDHCPServer|disableDHCPServer|isDHCPDActivate)",
    R"(removeUnusedConf|removeUnusedInfo)",
    R"((void )?DHCP[A-Za-z0-9]+(<LeaseV4Only>|<LeaseV4V6>)?\(VARO::APIRequest\*, VARO::APIResponse\*\))",
    R"(DHCP(RemoveLeaseByMacs|ExtractLeaseRecord)\(.*\))",
    R"(LeaseV4(Only|V6)::[^ ]+\(.*\))",
    R"(varo::dhcp::\w+(::\w+)?\(.*\)( const)?)",
    R"((typeinfo|typeinfo name|vtable) for (LeaseV4Only|LeaseV4V6|varo::dhcp::[A-Za-z]+))",
};

// Takes the build directory at run time, so the test checks the module of the build it is started
// for.
std::string ModulePath() { return varo::test::BuildDir() + "/lib/libwebapi-DHCPServer.so"; }

// The order of the two steps matters. The long string name itself contains " >", so removing the
// blanks first would keep it from being found. For example, "std::less<" followed by the long name
// and " >" first becomes "std::less<std::string >" and then "std::less<std::string>".
std::string Shorten(std::string name) {
    // This is how the demangler spells std::string with libstdc++'s newer string ABI, blank before
    // the last bracket included; the text must match exactly.
    static const std::string kLong =
        "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
    // Ends because the replacement does not contain the searched text, so each round leaves one
    // occurrence fewer.
    for (size_t at; (at = name.find(kLong)) != std::string::npos;)
        name.replace(at, kLong.size(), "std::string");
    for (size_t at; (at = name.find(" >")) != std::string::npos;) name.erase(at, 1);
    return name;
}

// Returns the shortened readable name, or the symbol itself when it is not a mangled C++ name.
// That is how names such as writeStaticConf reach the map unchanged.
std::string Demangle(const std::string& symbol) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so it must be released with free and not
    // with delete.
    std::unique_ptr<char, decltype(&std::free)> out(
        abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
    return Shorten(status == 0 ? out.get() : symbol);
}

// Shortened demangled name -> symbol, for every defined dynamic symbol of the module.
std::map<std::string, std::string> DynamicSymbols() {
    std::map<std::string, std::string> symbols;
    const varo::test::ProgramRun nm =
        varo::test::RunProgram({"nm", "-D", "--defined-only", ModulePath()});
    // A failed nm run gives an empty map, which SetUp turns into a test failure. Without that
    // check, NothingElseIsExported would pass over an empty list.
    if (nm.status != 0) return symbols;
    for (const std::string& line : varo::test::TextLines(nm.out)) {
        std::istringstream fields(line);
        std::string address, type, symbol;
        // A symbol line has an address, a type letter and a name; lines with fewer fields are
        // skipped.
        if (!(fields >> address >> type >> symbol)) continue;
        // Several symbols can share one readable name: a constructor usually has a complete-object
        // and a base-object variant. The later one replaces the earlier, and either will do for
        // the lookup with dlsym.
        symbols[Demangle(symbol)] = symbol;
    }
    return symbols;
}

// Loads the module and collects its symbols anew for each test, so that the tests can compare what
// nm lists with what dlsym finds.
class ExportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves the module's references at once, so an undefined function makes the
        // load fail here and not at some later call. RTLD_LOCAL keeps its symbols out of the
        // global scope; lookups have to go through the handle.
        handle_ = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        symbols_ = DynamicSymbols();
        ASSERT_FALSE(symbols_.empty()) << "nm found no symbols in " << ModulePath();
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when the handle may still be null.
        if (handle_) dlclose(handle_);
    }

    void* handle_ = nullptr;
    // Shortened readable name to the real symbol: the tests compare by the first and call dlsym
    // with the second.
    std::map<std::string, std::string> symbols_;
};

TEST_F(ExportsTest, EveryDeliberateExportIsFoundWithDlsym) {
    for (const char* name : kExported) {
        SCOPED_TRACE(name);
        const auto it = symbols_.find(name);
        // Must be an assertion that ends the test, because the next line dereferences the
        // iterator. As a result, only the first missing name is reported in a run.
        ASSERT_NE(it, symbols_.end()) << "not exported";
        EXPECT_NE(dlsym(handle_, it->second.c_str()), nullptr) << dlerror();
    }
}

TEST_F(ExportsTest, NothingElseIsExported) {
    std::string pattern;
    // Joins the patterns into one expression of alternatives, each in its own parentheses.
    for (const char* allowed : kAllowed)
        pattern += std::string(pattern.empty() ? "" : "|") + "(" + allowed + ")";
    const std::regex allowed(pattern);
    for (const auto& [name, symbol] : symbols_) {
        // regex_match needs the whole name to fit, so an allowed "gTable" does not let a longer
        // name through that merely begins with it.
        EXPECT_TRUE(std::regex_match(name, allowed))
            << "unexpected export " << name << " (" << symbol << ")";
    }
}

// Every exported handler is reachable through the table the host gets.
TEST_F(ExportsTest, EveryExportedHandlerHasItsTableRow) {
    using GetTable = const APITableEntry* (*)();
    // GetAPITable has C linkage and is looked up by its plain name. POSIX allows the conversion of
    // the pointer from dlsym to a function pointer.
    auto getTable = reinterpret_cast<GetTable>(dlsym(handle_, "GetAPITable"));
    ASSERT_NE(getTable, nullptr);
    const APITableEntry* table = getTable();
    // The function must hand out the exported table itself and not a copy of it.
    EXPECT_EQ(static_cast<const void*>(table), dlsym(handle_, "gTable"));
    // A set, because several rows may name the same handler: the count at the end concerns
    // functions and not rows.
    std::set<const void*> inTable;
    // The table has no length; a row with a null api ends it, and without that row the loop would
    // run past the end.
    for (const APITableEntry* row = table; row->api; ++row)
        inTable.insert(reinterpret_cast<const void*>(row->handler));
    // The parameter list selects the handlers: DHCPRemoveLeaseByMacs and DHCPExtractLeaseRecord
    // also begin with DHCP but take other arguments. The optional "void " admits the template
    // instances.
    const std::regex handler(R"((void )?DHCP.*\(VARO::APIRequest\*, VARO::APIResponse\*\))");
    size_t handlers = 0;
    for (const auto& [name, symbol] : symbols_) {
        if (!std::regex_match(name, handler)) continue;
        ++handlers;
        EXPECT_EQ(inTable.count(dlsym(handle_, symbol.c_str())), 1u) << name << " has no row";
    }
    // The loop shows that each exported handler is in the table; equal counts add the reverse,
    // that the table holds no function outside the exported handlers.
    EXPECT_EQ(handlers, inTable.size());
}

}  // namespace
