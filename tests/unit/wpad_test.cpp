// WPAD handlers: DHCPWpadGet and DHCPWpadSet in a temporary root, against the real
// network library's settings objects and the root's stub of /etc/rc.network. A test
// asserts the answer, the two per-interface files and the log lines.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "dhcp_base.h"
#include "fixture.h"
#include "wpad_cases.h"

namespace {

using varo::test::CallHandler;
using varo::test::ParseJson;

// These are paths as the handlers know them. The fixture's helpers place them under the temporary
// root, and path() gives the real location for direct system calls.
constexpr char kSettings[] = "/etc/dhcpd/wpad-eth0.info";
constexpr char kFragment[] = "/etc/dhcpd/wpad-eth0.conf";
constexpr char kServerWide[] = "/etc/dhcpd/dhcpd-proxyserver-options.info";

// Answers are compared as compact text, so a surplus or missing member fails the comparison as
// well. JsonCpp sorts the members, so the order in which an expected object is built does not
// matter.
std::string J(const Json::Value& v) { return VARO::ToCompactJson(v); }
std::string JT(const std::string& text) { return J(ParseJson(text)); }

// The parameter object of a request, built as JSON so that any byte of a text survives.
std::string Params(const std::string& ifname, std::optional<bool> enable = std::nullopt,
                   std::optional<std::string> url = std::nullopt) {
    Json::Value p(Json::objectValue);
    p["ifname"] = ifname;
    // An empty optional leaves the member out altogether. That is a different request from one
    // with false or null, as the cases of FragmentLineFollowsTheRequestOnly show.
    if (enable) p["enable"] = *enable;
    if (url) p["url"] = *url;
    return J(p);
}

std::string Answer(bool enable, const std::string& url) {
    Json::Value data(Json::objectValue);
    data["enable"] = enable;
    data["url"] = url;
    Json::Value answer(Json::objectValue);
    answer["success"] = true;
    answer["data"] = data;
    return J(answer);
}

// In these tests code 4302 goes with a parameter that was refused, and 4300 with a file or the
// restart script that failed.
std::string ErrorAnswer(int code, const std::string& desc) {
    Json::Value answer(Json::objectValue);
    answer["success"] = false;
    answer["error"]["code"] = code;
    answer["error"]["data"]["desc"] = desc;
    return J(answer);
}

const std::string kOk = JT(R"({"success": true, "data": null})");

// Get and Set pass a JSON text through CallHandler and return the whole answer as text, ready to
// be compared with Answer, ErrorAnswer or kOk. The files and recorded script calls are then looked
// up in the same temporary root.
class WpadTest : public varo::test::RootTest {
protected:
    std::string Get(const std::string& params) { return J(CallHandler(DHCPWpadGet, params)); }
    std::string Set(const std::string& params) { return J(CallHandler(DHCPWpadSet, params)); }

    // Names of the entries of /etc/dhcpd, sorted; empty when it does not exist.
    std::vector<std::string> DhcpdEntries() const {
        return varo::test::DirEntries(path("/etc/dhcpd"));
    }
};

using Lines = std::vector<std::string>;

// "missing" comes with a good switch and URL, so nothing but the interface name can be the cause
// of the refusal. A value of another type, such as 0 or ["eth0"], is answered like an absent one.
TEST_F(WpadTest, BothHandlersRefuseAMissingEmptyOrNonStringIfname) {
    struct Case {
        const char* name;
        const char* params;
    };
    const Case cases[] = {
        {"missing", R"({"enable": true, "url": "http://a/w.dat"})"},
        {"empty", R"({"ifname": "", "enable": true, "url": "http://a/w.dat"})"},
        {"number", R"({"ifname": 0, "enable": true, "url": "http://a/w.dat"})"},
        {"array", R"({"ifname": ["eth0"], "enable": true})"},
        {"parameters not an object", R"(["eth0"])"},
    };
    for (APIHandler handler : {&DHCPWpadGet, &DHCPWpadSet}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(handler == &DHCPWpadGet ? "get: " : "set: ") + c.name);
            // Each call is expected to log exactly one line, so lines of the previous call must be
            // gone.
            varo::test::ClearLog();
            EXPECT_EQ(J(CallHandler(handler, c.params)), ErrorAnswer(4302, "no ifname parameter"));
            EXPECT_EQ(logLines(), Lines{"dhcp_base:N no ifname parameter"});
        }
    }
    // A refusal has to come before any effect: no directory entry is made and the script is not
    // called.
    EXPECT_EQ(DhcpdEntries(), Lines{});
    EXPECT_EQ(root.RcCalls(), Lines{});
}

// A name that would change the file's path or what dnsmasq reads from the "tag:" item.
TEST_F(WpadTest, BothHandlersRefuseAnIfnameThatWouldChangeThePathOrTheLine) {
    // The NUL case gives the length 6, since the bare literal would end at the NUL byte and be the
    // acceptable name "eth0".
    const std::pair<const char*, std::string> names[] = {
        {"slash", "eth0/../x"},        {"line feed", "eth0\nx"},
        {"carriage return", "eth0\r"}, {"NUL", std::string("eth0\0x", 6)},
        {"comma", "eth0,252,x"},       {"double quote", "eth\"0"},
        {"blank", "eth0 #x"},          {"tab", "eth0\tx"},
        {"leading '!'", "!eth0"},
    };
    // The server-wide file exists, so "get" would answer it if it went on.
    writeFile(kServerWide, "enable=\"yes\"\nurl=\"http://a/w.dat\"\n");
    for (const auto& [name, ifname] : names) {
        SCOPED_TRACE(name);
        // Unlike the missing name, a bad one is answered with "bad ifname parameter" and leaves no
        // log line.
        EXPECT_EQ(Get(Params(ifname)), ErrorAnswer(4302, "bad ifname parameter"));
        EXPECT_EQ(Set(Params(ifname, true, "http://a/w.dat")),
                  ErrorAnswer(4302, "bad ifname parameter"));
    }
    EXPECT_EQ(logLines(), Lines{});
    EXPECT_EQ(DhcpdEntries(), Lines{"dhcpd-proxyserver-options.info"});
    EXPECT_EQ(root.RcCalls(), Lines{});
}

TEST_F(WpadTest, SetRefusesAUrlDnsmasqWouldNotSendAsThatText) {
    const std::pair<const char*, std::string> urls[] = {
        {"line feed", "http://a/\nx"},
        {"carriage return", "http://a/w.dat\r"},
        {"tab, read as a blank", "http://a/\tx"},
        {"control byte, read as a marker", "a\001b"},
        {"NUL", std::string("http://a/\0x", 11)},
        {"double quote", "http://a/\"x"},
        {"blank and '#' start a comment", "http://a/b #c"},
        {"leading blank dropped", " http://a/b"},
        {"trailing blank dropped", "http://a/b "},
        {"number", "1234"},
        {"number with a size letter", "12b"},
        {"size letter alone, dropped", "b"},
        {"negative number", "-1"},
        {"IPv4 address", "10.1.2.3"},
        {"IPv4 address with a prefix", "10.0.0.1/24"},
        {"IPv4 address list", "10.0.0.1,10.0.0.2"},
        {"not an address but digits and dots", "1.2"},
        {"hexadecimal bytes", "ab:cd"},
        {"one byte and a colon", "a:"},
        {"longer than an option holds", "http://x/" + std::string(247, 'a')},
    };
    for (const auto& [name, url] : urls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Set(Params("eth0", true, url)), ErrorAnswer(4302, "bad url parameter"));
        // The URL is checked even when the switch is off, because it would still be stored in the
        // settings file.
        EXPECT_EQ(Set(Params("eth0", false, url)), ErrorAnswer(4302, "bad url parameter"));
    }
    EXPECT_EQ(logLines(), Lines{});
    EXPECT_EQ(DhcpdEntries(), Lines{});
    EXPECT_EQ(root.RcCalls(), Lines{});
}

// JsonCpp throws when a string or an array is asked for as a bool, or an array or an object as a
// string. The handler must answer with the name of the bad parameter instead, and before it writes
// anything.
TEST_F(WpadTest, SetRefusesMembersTheJsonLibraryCannotConvert) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"ifname": "eth0", "enable": "yes"})", "bad enable parameter"},
        {R"({"ifname": "eth0", "enable": [true]})", "bad enable parameter"},
        {R"({"ifname": "eth0", "enable": true, "url": {"u": "http://a"}})", "bad url parameter"},
        {R"({"ifname": "eth0", "enable": true, "url": ["http://a"]})", "bad url parameter"},
    };
    for (const auto& [params, desc] : cases) {
        SCOPED_TRACE(params);
        EXPECT_EQ(Set(params), ErrorAnswer(4302, desc));
    }
    EXPECT_EQ(DhcpdEntries(), Lines{});
    EXPECT_EQ(root.RcCalls(), Lines{});
}

// Every URL dnsmasq sends unchanged is written as it came and read back as it came.
TEST_F(WpadTest, SetWritesTheSwitchedOnLineAndGetReadsTheUrlBack) {
    // All URLs go to the same interface one after another, so each pass also replaces what the
    // previous one stored. The last one is empty and has to clear the stored URL.
    for (const auto& c : varo::test::wpad::AcceptedUrls()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Set(Params("eth0", true, c.url)), kOk);
        // The tag is the interface name with a "0" added, hence "eth00" for eth0 and "bond0.1000"
        // for bond0.100.
        EXPECT_EQ(readFile(kFragment), "dhcp-option=tag:eth00,252," + c.url + "\n");
        EXPECT_EQ(Get(Params("eth0")), Answer(true, c.url));
    }
    EXPECT_EQ(logLines(), Lines{});
    // One call of the script for each successful set; the gets in between add none.
    EXPECT_EQ(root.RcCalls().size(), varo::test::wpad::AcceptedUrls().size());
}

TEST_F(WpadTest, FragmentLineFollowsTheRequestOnly) {
    struct Case {
        const char* name;
        std::string params;
        const char* line;
        std::string answer;  // of a "get" afterwards
    };
    const std::string u = "http://wpad.example/wpad.dat";
    // The order of the rows matters, as they share one root. The third sends no URL, and get still
    // answers the one stored by the second. The fourth sends no switch, so the line is written as
    // off, while get answers the "yes" that the third left in the settings. In the line, "252"
    // alone stands for off and "252," for on with an empty value.
    const Case cases[] = {
        {"on", Params("eth0", true, u), "dhcp-option=tag:eth00,252,http://wpad.example/wpad.dat\n",
         Answer(true, u)},
        {"off keeps the URL in the settings", Params("eth0", false, u),
         "dhcp-option=tag:eth00,252\n", Answer(false, u)},
        {"on without a URL: empty value; the stored URL stays", Params("eth0", true),
         "dhcp-option=tag:eth00,252,\n", Answer(true, u)},
        {"no switch: off, though the settings still say yes", Params("eth0", std::nullopt, u),
         "dhcp-option=tag:eth00,252\n", Answer(true, u)},
        {"a number converts as the JSON library does",
         R"({"ifname": "eth0", "enable": 1, "url": "http://b/w.dat"})",
         "dhcp-option=tag:eth00,252,http://b/w.dat\n", Answer(true, "http://b/w.dat")},
        {"null is false and an empty URL", R"({"ifname": "eth0", "enable": null, "url": null})",
         "dhcp-option=tag:eth00,252\n", Answer(false, "")},
        {"another interface, its own tag", Params("bond0.100", true, u),
         "dhcp-option=tag:bond0.1000,252,http://wpad.example/wpad.dat\n", Answer(true, u)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record of script calls is removed first, so the single entry expected below belongs
        // to this case.
        root.Remove("/etc/rc.network.calls");
        const std::string ifname = ParseJson(c.params)["ifname"].asString();
        EXPECT_EQ(Set(c.params), kOk);
        EXPECT_EQ(readFile("/etc/dhcpd/wpad-" + ifname + ".conf"), c.line);
        EXPECT_EQ(Get(Params(ifname)), c.answer);
        EXPECT_EQ(root.RcCalls(), Lines{"nat-restart-dhcp"});
    }
    EXPECT_EQ(logLines(), Lines{});
}

// Both files are replaced whole through a rename: an old longer content is gone, nothing
// else is left in the directory, and the new file is a new inode.
TEST_F(WpadTest, SetReplacesBothFilesWhole) {
    // The old text is longer than the new line, so writing over it without cutting it off would
    // leave a visible rest.
    writeFile(kFragment,
              "dhcp-option=tag:eth00,252,http://old.example/a/much/longer/url.dat\n"
              "# a second line\n");
    writeFile(kSettings, "enable=\"yes\"\nurl=\"http://old\"\nowner=\"other\"\n");
    struct stat before {};
    ASSERT_EQ(::stat(path(kFragment).c_str(), &before), 0);

    EXPECT_EQ(Set(Params("eth0", false, "http://new/w.dat")), kOk);

    EXPECT_EQ(readFile(kFragment), "dhcp-option=tag:eth00,252\n");
    struct stat after {};
    ASSERT_EQ(::stat(path(kFragment).c_str(), &after), 0);
    // A file rewritten in place keeps its inode. A different number shows that a new file was put
    // in its place, so a reader sees either the old content or the new one.
    EXPECT_NE(before.st_ino, after.st_ino);
    // The settings object keeps keys it never held (the library's merge).
    EXPECT_EQ(readFile(kSettings), "enable=\"no\"\nurl=\"http://new/w.dat\"\nowner=\"other\"\n");
    EXPECT_EQ(DhcpdEntries(), (Lines{"wpad-eth0.conf", "wpad-eth0.info"}));
}

// The choice is made by file, not by key: an interface file that exists but is empty hides the
// server-wide one, and get answers off with no URL. The switch is on just for the exact text
// "yes", quoted or not.
TEST_F(WpadTest, GetFallsBackToTheServerWideFileThenToTheDefault) {
    struct Case {
        const char* name;
        const char* interfaceFile;  // null: absent
        const char* serverWideFile;
        std::string answer;
    };
    const char* on = "enable=\"yes\"\nurl=\"http://srv/w.dat\"\n";
    const Case cases[] = {
        {"neither file", nullptr, nullptr, Answer(false, "")},
        {"server-wide only", nullptr, on, Answer(true, "http://srv/w.dat")},
        {"interface file wins", "enable=\"no\"\nurl=\"http://if/w.dat\"\n", on,
         Answer(false, "http://if/w.dat")},
        {"interface file without keys", "", on, Answer(false, "")},
        {"unquoted yes", "enable=yes\n", nullptr, Answer(true, "")},
        {"upper case is not yes", "enable=\"YES\"\n", nullptr, Answer(false, "")},
        {"digit one is not yes", "enable=\"1\"\n", nullptr, Answer(false, "")},
        {"true is not yes", "enable=\"true\"\n", nullptr, Answer(false, "")},
        {"yes and a blank is not yes", "enable=\"yes \"\n", nullptr, Answer(false, "")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are removed before each case, since null means absent while "" means a file
        // without content.
        root.Remove(kSettings);
        root.Remove(kServerWide);
        if (c.interfaceFile) writeFile(kSettings, c.interfaceFile);
        if (c.serverWideFile) writeFile(kServerWide, c.serverWideFile);
        EXPECT_EQ(Get(Params("eth0")), c.answer);
    }
    EXPECT_EQ(logLines(), Lines{});
}

TEST_F(WpadTest, GetAnswersAnUnreadableSettingsFileWith4300) {
    // A directory in the place of a file exists but cannot be read.
    root.MkDir(kSettings);
    // The server-wide file could be read, so the error below shows that falling back is for an
    // absent interface file and not for one that fails to read.
    writeFile(kServerWide, "enable=\"yes\"\n");
    // The answer holds the literal "{if}" in place of the interface name; the real path appears in
    // the log line alone.
    EXPECT_EQ(Get(Params("eth0")), ErrorAnswer(4300, "Failed to read config for wpad-{if}.info"));
    EXPECT_EQ(logLines(), Lines{"dhcp_base:N Failed to read config [/etc/dhcpd/wpad-eth0.info]"});

    varo::test::ClearLog();
    std::filesystem::remove(path(kServerWide));
    root.MkDir(kServerWide);
    // eth1 is asked for because a directory still stands in the place of eth0's settings. eth1 has
    // no file of its own, so the handler goes on to the server-wide one.
    EXPECT_EQ(Get(Params("eth1")),
              ErrorAnswer(4300, "Failed to read config dhcpd-proxyserver-options.info"));
    EXPECT_EQ(logLines(), Lines{"dhcp_base:N Failed to read config "
                                "[/etc/dhcpd/dhcpd-proxyserver-options.info]"});
}

// Set works in a fixed order: settings, fragment, then the restart. Each part blocks one file with
// a directory and checks that the later steps did not happen.
TEST_F(WpadTest, SetStopsAtTheFirstFileItCannotWrite) {
    const std::string params = Params("eth0", true, "http://a/w.dat");

    root.MkDir(kSettings);
    EXPECT_EQ(Set(params), ErrorAnswer(4300, "Failed to set file for wpad-option.info"));
    EXPECT_EQ(logLines(), Lines{"dhcp_base:N Failed to set file[/etc/dhcpd/wpad-eth0.info]"});
    EXPECT_FALSE(exists(kFragment));
    EXPECT_EQ(root.RcCalls(), Lines{});

    varo::test::ClearLog();
    // The directory is empty, so a plain remove is enough. With the settings writable again, the
    // next call gets as far as the fragment.
    std::filesystem::remove(path(kSettings));
    root.MkDir(kFragment);
    EXPECT_EQ(Set(params), ErrorAnswer(4300, "Cannot open file for wpad-{if}.conf"));
    EXPECT_EQ(logLines(), Lines{"dhcp_base:N Cannot open file[/etc/dhcpd/wpad-eth0.conf]"});
    // The settings written before are put back: none, so no URL is told of that no fragment
    // hands out.
    EXPECT_FALSE(exists(kSettings));
    EXPECT_EQ(Get(Params("eth0")), Answer(false, ""));
    EXPECT_EQ(root.RcCalls(), Lines{});
}

TEST_F(WpadTest, SetFailsWhenTheRestartDoesNotRunOrRefuses) {
    const std::string params = Params("eth0", true, "http://a/w.dat");
    const std::string failed =
        ErrorAnswer(4300, "Failed to execute /etc/rc.network nat-restart-dhcp");
    const Lines failedLog = {"dhcp_base:N Failed to execute /etc/rc.network nat-restart-dhcp"};

    // Ran and refused: the change is not in force, so both files are put back as they were
    // (here: none, then the first setting) and the script runs again on them.
    root.SetRcStatus(3);
    EXPECT_EQ(Set(params), failed);
    EXPECT_EQ(logLines(), failedLog);
    // The first call is the restart on the new files, the second the one after they were put back,
    // so that the running service matches the files again.
    EXPECT_EQ(root.RcCalls(), (Lines{"nat-restart-dhcp", "nat-restart-dhcp"}));
    EXPECT_EQ(DhcpdEntries(), Lines{});
    root.SetRcStatus(0);
    ASSERT_EQ(Set(params), kOk);
    // Kept as the state to return to: the refused change below must leave exactly these bytes.
    const std::string settings = readFile(kSettings);
    root.SetRcStatus(1);
    varo::test::ClearLog();
    EXPECT_EQ(Set(Params("eth0", false, "http://b/w.dat")), failed);
    EXPECT_EQ(logLines(), failedLog);
    EXPECT_EQ(readFile(kSettings), settings);
    EXPECT_EQ(readFile(kFragment), "dhcp-option=tag:eth00,252,http://a/w.dat\n");
    EXPECT_EQ(DhcpdEntries(), (Lines{"wpad-eth0.conf", "wpad-eth0.info"}));
    root.SetRcStatus(0);

    // A script that cannot be run puts nothing in force either: both files are put back,
    // and there is nothing to run again.
    root.Remove("/etc/rc.network.calls");
    // The pass with true takes the execute bits from the script, the one with false removes it.
    // They have to run in this order, as the chmod needs the script to be there.
    for (const bool executable : {true, false}) {
        SCOPED_TRACE(executable ? "not executable" : "no script");
        varo::test::ClearLog();
        if (executable)
            ::chmod(path("/etc/rc.network").c_str(), 0644);
        else
            root.Remove("/etc/rc.network");
        EXPECT_EQ(Set(Params("eth0", false, "http://b/w.dat")), failed);
        EXPECT_EQ(logLines(), failedLog);
        EXPECT_EQ(readFile(kSettings), settings);
        EXPECT_EQ(readFile(kFragment), "dhcp-option=tag:eth00,252,http://a/w.dat\n");
        EXPECT_EQ(Get(Params("eth0")), Answer(true, "http://a/w.dat"));
        EXPECT_EQ(DhcpdEntries(), (Lines{"wpad-eth0.conf", "wpad-eth0.info"}));
    }
    // Neither pass got the script to run, so the record removed before the loop is still empty. A
    // second attempt after the files were put back would fail in the same way.
    EXPECT_EQ(root.RcCalls(), Lines{});
}

}  // namespace
