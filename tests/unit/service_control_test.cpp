// Service control: the restart command and its logging, switching off and testing the
// flag files of an interface, and removing numbered leftovers.
#include <syslog.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixture.h"
#include "varodhcp.h"

namespace varo::test {
namespace {

// The whole content of a flag file, quotes and line feed included. Files are compared byte for
// byte, so a rewrite that changed the quoting or dropped the line feed would fail.
const std::string kYes = "enable=\"yes\"\n";
const std::string kNo = "enable=\"no\"\n";

// The interface name appears twice and the index follows it without a separator: eth0 with index 1
// and ".info" gives /etc/dhcpd/dhcpd-eth0-eth01.info.
std::string Numbered(const std::string& ifname, int index, const std::string& ext) {
    return "/etc/dhcpd/dhcpd-" + ifname + "-" + ifname + std::to_string(index) + ext;
}

class ServiceControlTest : public RootTest {
protected:
    // Writes the given files and returns a snapshot to compare with afterwards.
    void writeAll(const std::map<std::string, std::string>& files) {
        for (const auto& [file, content] : files) writeFile(file, content);
    }
    // Reads back only the files named in `files`. Comparing the result with the argument therefore
    // shows changed contents, but not files that were added beside them.
    std::map<std::string, std::string> readAll(const std::map<std::string, std::string>& files) {
        std::map<std::string, std::string> now;
        for (const auto& entry : files) now[entry.first] = readFile(entry.first);
        return now;
    }
};

TEST_F(ServiceControlTest, RestartRunsTheNetworkScriptAndLogsStatusOne) {
    struct Case {
        const char* name;
        int status;
        std::vector<std::string> log;
    };
    // The script's exit status is returned unchanged in each case; only status 1 is logged, so a
    // caller has to look at the result to notice a status such as 3.
    const Case cases[] = {
        {"success", 0, {}},
        {"status 1 is logged", 1, {"varodhcp:N Failed to restart DHCP SERVER"}},
        {"other status is not", 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        root.SetRcStatus(c.status);
        EXPECT_EQ(restartDHCPServer(), c.status);
        EXPECT_EQ(logLines(), c.log);
        for (const LogLine& line : CapturedLog()) EXPECT_EQ(line.priority, LOG_ERR);
    }
    // The list of calls is not cleared between cases, so three entries mean one run for each. It
    // is read before the script is removed below.
    EXPECT_EQ(root.RcCalls(), std::vector<std::string>(3, "nat-restart-dhcp"));

    // A script that cannot run gives a negative result, unlogged.
    root.Remove("/etc/rc.network");
    ClearLog();
    EXPECT_LT(restartDHCPServer(), 0);
    EXPECT_TRUE(logLines().empty());
}

TEST_F(ServiceControlTest, EmptyOrUnsafeNameTouchesNothing) {
    // With an empty name and index 0, the numbered pattern gives dhcpd--0.info and dhcpd--0.conf.
    // These files exist so that a function which built its path without checking the name would
    // find something to change.
    const std::map<std::string, std::string> files = {
        {"/etc/dhcpd/dhcpd--0.info", kYes},
        {"/etc/dhcpd/dhcpd--0.conf", "x\n"},
        {"/etc/dhcpd/dhcpd---pxe.info", kYes},
    };
    writeAll(files);
    for (const char* name : {"", "../dhcpd"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(disableDHCPServer(name), -1);
        EXPECT_EQ(isDHCPDActivate(name), -1);
        EXPECT_EQ(removeUnusedConf(name, 0), -1);
        EXPECT_EQ(removeUnusedInfo(name, 0), -1);
    }
    EXPECT_EQ(disableDHCPServer(nullptr), -1);
    // The result -1 alone would not show that the refusal came before the first write; the
    // unchanged contents do.
    EXPECT_EQ(readAll(files), files);
}

TEST_F(ServiceControlTest, DisableSwitchesOffTheRunAndThePxeFile) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> before;
        int result;
        std::map<std::string, std::string> after;
    };
    const std::string pxe = "/etc/dhcpd/dhcpd-eth0-pxe.info";
    // Indices are followed from 0 up to the first missing one, so with 0, 1 and 3 present, 3 keeps
    // its "yes". The PXE file is handled apart from that run, even when the run is empty. The
    // result is 1 when something was switched off, however many files that was, and 0 when nothing
    // was found. Other lines in a flag file are kept, and .conf files are not touched.
    const Case cases[] = {
        {"indices 0 and 1, a gap before 3, and PXE",
         {{Numbered("eth0", 0, ".info"), kYes},
          {Numbered("eth0", 1, ".info"), "other=\"1\"\nenable=\"yes\"\n"},
          {Numbered("eth0", 3, ".info"), kYes},
          {Numbered("eth0", 0, ".conf"), "fragment\n"},
          {pxe, kYes}},
         1,
         {{Numbered("eth0", 0, ".info"), kNo},
          {Numbered("eth0", 1, ".info"), "other=\"1\"\nenable=\"no\"\n"},
          {Numbered("eth0", 3, ".info"), kYes},
          {Numbered("eth0", 0, ".conf"), "fragment\n"},
          {pxe, kNo}}},
        {"only PXE", {{pxe, kYes}}, 1, {{pxe, kNo}}},
        {"a flag file without the key gets one",
         {{Numbered("eth0", 0, ".info"), ""}},
         1,
         {{Numbered("eth0", 0, ".info"), kNo}}},
        {"none", {{Numbered("eth0", 1, ".info"), kYes}}, 0, {{Numbered("eth0", 1, ".info"), kYes}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from an empty directory, because a file left by the previous case could
        // fill a gap that this one depends on.
        std::filesystem::remove_all(path("/etc/dhcpd"));
        writeAll(c.before);
        EXPECT_EQ(disableDHCPServer("eth0"), c.result);
        EXPECT_EQ(readAll(c.after), c.after);
        // Disabling only edits the flag files and does not restart the service, so a caller that
        // wants the change to take effect has to do that itself.
        EXPECT_TRUE(root.RcCalls().empty());
    }
}

TEST_F(ServiceControlTest, IsDHCPDActivate) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        int result;
    };
    const std::string pxe = "/etc/dhcpd/dhcpd-eth0-pxe.info";
    // Here 0 means active and -1 not active. One "yes" in the unbroken run from index 0 is enough,
    // and a gap ends the run but not the look at the PXE file: index 0 off and 2 on gives -1, and
    // the same with PXE on gives 0. The value must be exactly yes, in lower case and without
    // blanks.
    const Case cases[] = {
        {"nothing", {}, -1},
        {"index 0 off, index 1 on",
         {{Numbered("eth0", 0, ".info"), kNo}, {Numbered("eth0", 1, ".info"), kYes}},
         0},
        {"index 2 on behind a gap",
         {{Numbered("eth0", 0, ".info"), kNo}, {Numbered("eth0", 2, ".info"), kYes}},
         -1},
        {"behind a gap, PXE on",
         {{Numbered("eth0", 0, ".info"), kNo}, {Numbered("eth0", 2, ".info"), kYes}, {pxe, kYes}},
         0},
        {"PXE off", {{pxe, kNo}}, -1},
        {"letter case differs", {{Numbered("eth0", 0, ".info"), "enable=\"Yes\"\n"}}, -1},
        {"trailing blank", {{Numbered("eth0", 0, ".info"), "enable=\"yes \"\n"}, {pxe, kNo}}, -1},
        {"no enable key", {{Numbered("eth0", 0, ".info"), "x=\"yes\"\n"}}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path("/etc/dhcpd"));
        writeAll(c.files);
        EXPECT_EQ(isDHCPDActivate("eth0"), c.result);
    }
}

TEST_F(ServiceControlTest, RemoveUnusedDeletesTheRunFromTheFirstIndex) {
    struct Case {
        const char* name;
        std::vector<int> present;
        int first;
        std::vector<int> left;
    };
    // Deletion goes upwards from `first` and ends at the first missing index: from 2 with 2, 3 and
    // 5 present, it removes 2 and 3, finds no 4 and leaves 5. A missing file at `first` is no
    // error, so the result is 0 in every case.
    const Case cases[] = {
        {"2 to 4 of 0 to 4", {0, 1, 2, 3, 4}, 2, {0, 1}},
        {"nothing at the first index", {0, 1, 3}, 2, {0, 1, 3}},
        {"stops at a gap", {2, 3, 5}, 2, {5}},
        {"everything from 0", {0, 1}, 0, {}},
    };
    for (const char* ext : {".conf", ".info"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(ext) + ": " + c.name);
            std::filesystem::remove_all(path("/etc/dhcpd"));
            // Writes both kinds for each index, so that a function which removed the wrong
            // extension, or both, is noticed below.
            for (int i : c.present) {
                writeFile(Numbered("eth0", i, ".conf"), "fragment\n");
                writeFile(Numbered("eth0", i, ".info"), kYes);
            }
            const int result = std::string(ext) == ".conf" ? removeUnusedConf("eth0", c.first)
                                                           : removeUnusedInfo("eth0", c.first);
            EXPECT_EQ(result, 0);
            std::vector<int> left, otherLeft;
            const std::string other = std::string(ext) == ".conf" ? ".info" : ".conf";
            // Goes past 5, the highest index in the table, so that a file created just above the
            // run would be seen too.
            for (int i = 0; i <= 6; ++i) {
                if (exists(Numbered("eth0", i, ext))) left.push_back(i);
                if (exists(Numbered("eth0", i, other))) otherLeft.push_back(i);
            }
            EXPECT_EQ(left, c.left);
            EXPECT_EQ(otherLeft, c.present);  // the other kind is left alone
        }
    }
}

}  // namespace
}  // namespace varo::test
