// varo::net::internal::DhcpClient: the per-interface settings store behind the factory,
// what it refuses, and the running-client operations (Renew, Release, IsEnabled).
#include <errno.h>
#include <signal.h>
#include <varo/net.h>

#include <chrono>
#include <functional>
#include <thread>

#include "fixture.h"
#include "net_test_util.h"

namespace {

using varo::net::DI;
using varo::net::internal::DhcpClient;
using varo::net::internal::FileIO;
using varo::test::ThrownText;

std::unique_ptr<DhcpClient> Make() { return DI<DhcpClient>::Make(nullptr); }

// The four settings through their own getter and setter.
struct Setting {
    const char* key;
    std::string (DhcpClient::*get)(const std::string&);
    void (DhcpClient::*set)(const std::string&, const std::string&);
};
const Setting kSettings[] = {
    {"hostname", &DhcpClient::GetHostname, &DhcpClient::SetHostname},
    {"clientID", &DhcpClient::GetClientID, &DhcpClient::SetClientID},
    {"classID", &DhcpClient::GetClassID, &DhcpClient::SetClassID},
    {"option", &DhcpClient::GetOption, &DhcpClient::SetOption},
};

class DhcpClientTest : public varo::test::RootTest {};

TEST_F(DhcpClientTest, SettingsNeverSetAreEmpty) {
    for (const Setting& s : kSettings) {
        SCOPED_TRACE(s.key);
        EXPECT_EQ((*Make().*s.get)("eth0"), "");
    }
    EXPECT_FALSE(exists("/etc/varonet/dhcpclient"));
}

TEST_F(DhcpClientTest, EachSettingIsKeptPerInterface) {
    for (const Setting& s : kSettings) (*Make().*s.set)("eth0", std::string("v-") + s.key);
    Make()->SetHostname("eth1", "other");
    for (const Setting& s : kSettings) {
        SCOPED_TRACE(s.key);
        EXPECT_EQ((*Make().*s.get)("eth0"), std::string("v-") + s.key);
    }
    EXPECT_EQ(Make()->GetHostname("eth1"), "other");
    EXPECT_EQ(Make()->GetClientID("eth1"), "");
    EXPECT_EQ(readFile("/etc/varonet/dhcpclient/eth0.conf"),
              "hostname=\"v-hostname\"\n"
              "clientID=\"v-clientID\"\n"
              "classID=\"v-classID\"\n"
              "option=\"v-option\"\n");
}

TEST_F(DhcpClientTest, ValuesRoundTripAsGiven) {
    const std::string values[] = {
        "",           "01:00:11:32:aa:bb:cc", "vendor \"x\" = y # z", "back\\slash\\",
        "  padded  ", "caf\xc3\xa9"};
    for (const std::string& v : values) {
        SCOPED_TRACE(v);
        Make()->SetClassID("eth0", v);
        EXPECT_EQ(Make()->GetClassID("eth0"), v);
    }
}

// A DHCP client hook may source the settings file: each value is assigned as it was given,
// and nothing in it runs or expands.
TEST_F(DhcpClientTest, SourcingTheFileRunsNothing) {
    const std::string marker = path("/ran");
    for (const std::string& v : varo::test::ShellHostileValues(marker)) {
        SCOPED_TRACE(v);
        for (const Setting& s : kSettings) (*Make().*s.set)("eth0", v + s.key);
        int status = -1;
        EXPECT_EQ(varo::test::SourcedValues(path("/etc/varonet/dhcpclient/eth0.conf"),
                                            {"hostname", "clientID", "classID", "option"}, &status),
                  (std::vector<std::string>{v + "hostname", v + "clientID", v + "classID",
                                            v + "option"}));
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(exists("/ran"));
        for (const Setting& s : kSettings) EXPECT_EQ((*Make().*s.get)("eth0"), v + s.key);
    }
}

TEST_F(DhcpClientTest, SetKeepsLinesItDoesNotOwn) {
    writeFile("/etc/varonet/dhcpclient/eth0.conf",
              "# start-up options\nretries=\"3\"\nhostname=\"old\"\nhostname=\"older\"\n");
    Make()->SetHostname("eth0", "new");
    EXPECT_EQ(readFile("/etc/varonet/dhcpclient/eth0.conf"),
              "# start-up options\nretries=\"3\"\nhostname=\"new\"\n");
}

TEST_F(DhcpClientTest, RefusesWhatCannotBeStored) {
    const char kNameRule[] = " holds a character other than letters, digits, '_', '-' and '.'";
    struct Case {
        const char* name;
        std::function<void(DhcpClient&)> call;
        std::string what;
    };
    const Case cases[] = {
        {"get, empty name", [](DhcpClient& c) { c.GetHostname(""); }, "interface name is empty"},
        {"set, empty name", [](DhcpClient& c) { c.SetOption("", "x"); }, "interface name is empty"},
        {"slash", [](DhcpClient& c) { c.SetClientID("../eth0", "x"); },
         std::string("interface name \"../eth0\"") + kNameRule},
        {"line feed in name", [](DhcpClient& c) { c.GetClassID("eth0\n"); },
         std::string("interface name \"eth0\\x0A\"") + kNameRule},
        {"NUL in name", [](DhcpClient& c) { c.SetHostname(std::string("e\0", 2), "x"); },
         std::string("interface name \"e\\x00\"") + kNameRule},
        {"line feed in value", [](DhcpClient& c) { c.SetHostname("eth0", "a\nclientID=b"); },
         "DHCP client hostname \"a\\x0AclientID=b\" holds a line break or a NUL"},
        {"carriage return in value", [](DhcpClient& c) { c.SetOption("eth0", "a\r"); },
         "DHCP client option \"a\\x0D\" holds a line break or a NUL"},
        {"NUL in value", [](DhcpClient& c) { c.SetClassID("eth0", std::string("a\0b", 3)); },
         "DHCP client classID \"a\\x00b\" holds a line break or a NUL"},
        {"renew, bad name", [](DhcpClient& c) { c.Renew("a b"); },
         std::string("interface name \"a b\"") + kNameRule},
    };
    Make()->SetHostname("eth0", "kept");
    const std::string before = readFile("/etc/varonet/dhcpclient/eth0.conf");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ThrownText([&] { c.call(*Make()); }), c.what);
        EXPECT_EQ(readFile("/etc/varonet/dhcpclient/eth0.conf"), before);
    }
}

// A file store that fails as told, to see what the client object makes of it.
class FailingIO : public FileIO {
public:
    int readErrno = 0;
    int writeErrno = 0;
    bool ReadFile(const std::string& path, std::string& out) override {
        if (readErrno == 0) return FileIO::ReadFile(path, out);
        errno = readErrno;
        return false;
    }
    bool ReplaceFile(const std::string& path, const std::string& content) override {
        if (writeErrno == 0) return FileIO::ReplaceFile(path, content);
        errno = writeErrno;
        return false;
    }
};

TEST_F(DhcpClientTest, StoreFailuresThrowWithTheReason) {
    auto io = std::make_shared<FailingIO>();
    auto client = DI<DhcpClient>::Make(io);
    client->SetHostname("eth0", "first");  // the handed store is the one used
    EXPECT_EQ(readFile("/etc/varonet/dhcpclient/eth0.conf"), "hostname=\"first\"\n");

    io->writeErrno = ENOSPC;
    EXPECT_EQ(ThrownText([&] { client->SetHostname("eth0", "second"); }),
              "cannot store the DHCP client settings of eth0 in "
              "/etc/varonet/dhcpclient/eth0.conf: No space left on device");
    io->readErrno = EACCES;
    EXPECT_EQ(ThrownText([&] { client->GetHostname("eth0"); }),
              "cannot read the DHCP client settings of eth0 "
              "(/etc/varonet/dhcpclient/eth0.conf): Permission denied");
    EXPECT_EQ(Make()->GetHostname("eth0"), "first");
}

// A process that shows `argv` in /proc as a DHCP client would, started by the support
// runner (killed and reaped at the end of the test whatever happened). "udhcpc" runs sleep
// under that name; anything else runs the shell, with an input that never ends, so that a
// "read" keeps it waiting.
class FakeClient {
public:
    FakeClient(const std::vector<std::string>& argv, const std::string& cwd)
        : process_(argv, Options(argv, cwd)) {
        // Wait until the new program's command line shows (it replaces ours at exec).
        std::string want;
        for (const std::string& a : argv) want += a + '\0';
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Cmdline() != want && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_t pid() const { return process_.pid(); }
    std::string Cmdline() const {
        return varo::test::ReadRealFile("/proc/" + std::to_string(pid()) + "/cmdline");
    }
    // The signal that ended the process (0 when none did).
    int TermSignal() {
        const varo::test::ProgramRun run = process_.Wait(10);
        return !run.timedOut && run.status > 128 ? run.status - 128 : 0;
    }

private:
    static varo::test::StartOptions Options(const std::vector<std::string>& argv,
                                            const std::string& cwd) {
        varo::test::StartOptions options;
        options.program = argv[0] == "udhcpc" ? "/bin/sleep" : "/bin/sh";
        options.dir = cwd;
        options.holdInput = true;
        return options;
    }

    varo::test::StartedProgram process_;
};

TEST_F(DhcpClientTest, RunningClientOperations) {
    EXPECT_FALSE(Make()->IsEnabled("eth0"));
    EXPECT_EQ(ThrownText([] { Make()->Renew("eth0"); }),
              "cannot renew the DHCP lease of eth0: no DHCP client runs on it");
    EXPECT_EQ(ThrownText([] { Make()->Release("eth0"); }),
              "cannot release the DHCP lease of eth0: no DHCP client runs on it");

    // A stale pid file naming some other program is never signalled.
    FakeClient other({"sh", "-c", "read x"}, "/");
    writeFile("/run/udhcpc.eth0.pid", std::to_string(other.pid()) + "\n");
    EXPECT_FALSE(Make()->IsEnabled("eth0"));
    EXPECT_EQ(ThrownText([] { Make()->Renew("eth0"); }),
              "cannot renew the DHCP lease of eth0: no DHCP client runs on it");
    writeFile("/run/udhcpc.eth0.pid", "garbage\n");
    EXPECT_FALSE(Make()->IsEnabled("eth0"));

    // udhcpc renews on SIGUSR1 and releases on SIGUSR2; the stand-ins die of them.
    FakeClient renewed({"udhcpc", "30"}, "/");
    writeFile("/run/udhcpc.eth0.pid", std::to_string(renewed.pid()) + "\n");
    EXPECT_TRUE(Make()->IsEnabled("eth0"));
    EXPECT_FALSE(Make()->IsEnabled("eth1"));
    Make()->Renew("eth0");
    EXPECT_EQ(renewed.TermSignal(), SIGUSR1);

    // The busybox applet form: argv "busybox udhcpc" (a shell running a script of that name).
    writeFile("/run/script/udhcpc", "read x\n");
    FakeClient applet({"busybox", "udhcpc"}, path("/run/script"));
    ASSERT_EQ(applet.Cmdline(), std::string("busybox\0udhcpc\0", 15));
    writeFile("/run/udhcpc.wlan0.pid", std::to_string(applet.pid()));
    EXPECT_TRUE(Make()->IsEnabled("wlan0"));
    Make()->Release("wlan0");
    EXPECT_EQ(applet.TermSignal(), SIGUSR2);
}

}  // namespace
