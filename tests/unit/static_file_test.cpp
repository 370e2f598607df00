// The static-host file: line forms, cuts, whole-file load and atomic save, the one-line
// writer and reader, the reserved-host test.
#include <filesystem>
#include <string>
#include <vector>

#include "dnsmasq_lines.h"
#include "fixture.h"
#include "varodhcp.h"

namespace {

using varo::dhcp::StaticFileManager;
using varo::dhcp::StaticFileRecord;
using varo::test::ClearLog;
using varo::test::FileSizeLimit;

// Save, Load and the two C functions work on this file, so a test prepares it with writeFile and
// judges the outcome by reading it back byte for byte.
constexpr char kStatic[] = "/etc/dhcpd/dhcpdStatic.ori";
// Save writes a second file beside the first: the fixed head below, followed by the same dhcp-host
// lines.
constexpr char kPlaceholder[] = "/etc/dhcpd/dhcpd-static-static.conf";
// The text ends in a line feed, so the expected placeholder is plain concatenation of this head
// and the host lines. After an empty Save it is the whole file.
constexpr char kPlaceholderHead[] =
    "interface=static\n"
    "dhcp-range=set:static,127.0.0.1,127.0.0.1,255.255.255.0,86400\n"
    "dhcp-option=tag:static,option:router,127.0.0.1\n"
    "dhcp-option=tag:static,option:dns-server,127.0.0.1\n";
// 14 pairs, 41 characters: longer than the 19 characters an IPv4 identifier is cut to, so a full
// round trip shows that the IPv6 form does not share that cut.
constexpr char kDuid[] = "00:01:00:01:2a:3b:4c:5d:02:00:00:aa:bb:cc";

// Cases run against the fixture's own root, where the directory already exists but neither file
// does. A test that expects a file to be absent relies on this starting state.
class StaticFileTest : public varo::test::RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        root.MkDir("/etc/dhcpd");
    }
};

// Members in the order identifier, ip, hostname.
struct Members {
    // A line holds the host name before the address, the record the address before the host name.
    // Exchanging the two in the writer or the reader therefore shows up as a mismatch here.
    std::string identifier, ip, hostname;
    bool operator==(const Members& o) const {
        return identifier == o.identifier && ip == o.ip && hostname == o.hostname;
    }
};
// Copies the three texts out of the records, so that comparing and printing depend only on Members
// and not on what StaticFileRecord offers.
std::vector<Members> MembersOf(const std::vector<StaticFileRecord>& records) {
    std::vector<Members> out;
    for (const auto& r : records) out.push_back({r.identifier, r.ip, r.hostname});
    return out;
}
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Members. Without it a failed comparison would print raw bytes.
void PrintTo(const Members& m, std::ostream* os) {
    *os << "{" << m.identifier << ", " << m.ip << ", " << m.hostname << "}";
}

// ---- line forms, round trip and cuts ---------------------------------------------------

TEST_F(StaticFileTest, SaveWritesOneLineOfTheAddressFormAndLoadReadsItBack) {
    // The address alone picks the form: an IPv4 address gives the bare form, anything else, even
    // "hello", gives "id:" and brackets. The identifier has no say, as the MAC address saved with
    // "hello" shows.
    struct Case {
        const char* name;
        Members record;
        const char* line;
        // Differs from record only in the last case: the file keeps all 23 characters of
        // "02:00:00:aa:bb:cc:dd:ee", and the cut to the 19 of "02:00:00:aa:bb:cc:d" happens on
        // reading.
        Members loaded;
    } cases[] = {
        {"IPv4 form",
         {"02:00:00:aa:bb:cc", "192.168.1.20", "laptop"},
         "dhcp-host=02:00:00:aa:bb:cc,laptop,192.168.1.20,86400",
         {"02:00:00:aa:bb:cc", "192.168.1.20", "laptop"}},
        {"IPv4 form, empty host name",
         {"02:00:00:aa:bb:cc", "192.168.1.20", ""},
         "dhcp-host=02:00:00:aa:bb:cc,,192.168.1.20,86400",
         {"02:00:00:aa:bb:cc", "192.168.1.20", ""}},
        {"IPv6 form, empty host name",
         {kDuid, "fd00::20", ""},
         "dhcp-host=id:00:01:00:01:2a:3b:4c:5d:02:00:00:aa:bb:cc,,[fd00::20],86400",
         {kDuid, "fd00::20", ""}},
        {"IPv6 form with host name",
         {kDuid, "fd00::20", "printer"},
         "dhcp-host=id:00:01:00:01:2a:3b:4c:5d:02:00:00:aa:bb:cc,printer,[fd00::20],86400",
         {kDuid, "fd00::20", "printer"}},
        {"no address at all takes the IPv6 form",
         {"02:00:00:aa:bb:cc", "hello", "h"},
         "dhcp-host=id:02:00:00:aa:bb:cc,h,[hello],86400",
         {"02:00:00:aa:bb:cc", "hello", "h"}},
        {"IPv4 identifier over 19 characters comes back cut",
         {"02:00:00:aa:bb:cc:dd:ee", "10.0.0.1", "x"},
         "dhcp-host=02:00:00:aa:bb:cc:dd:ee,x,10.0.0.1,86400",
         {"02:00:00:aa:bb:cc:d", "10.0.0.1", "x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<StaticFileRecord> records{
            {c.record.identifier, c.record.ip, c.record.hostname}};
        // The files of the previous case are still there, so the exact comparisons below also show
        // that Save replaces the content and does not append to it.
        ASSERT_TRUE(StaticFileManager::Save(records));
        EXPECT_EQ(readFile(kStatic), std::string(c.line) + "\n");
        EXPECT_EQ(readFile(kPlaceholder), std::string(kPlaceholderHead) + c.line + "\n");
        // Has to be a new vector for each case, because Load adds to what it is given.
        std::vector<StaticFileRecord> loaded;
        ASSERT_TRUE(StaticFileManager::Load(loaded));
        EXPECT_EQ(MembersOf(loaded), std::vector<Members>{c.loaded});
    }
    // Successful saves and loads log nothing, including the one that cuts an identifier.
    EXPECT_TRUE(logLines().empty());
}

TEST_F(StaticFileTest, SaveKeepsVectorOrderAndLoadAppendsInFileOrder) {
    // The identifiers are deliberately out of order and the forms mixed, so sorting the records or
    // grouping them by address family would change the expected text.
    const std::vector<StaticFileRecord> records{
        {"02:00:00:00:00:02", "10.0.0.2", "b"},
        {kDuid, "fd00::1", ""},
        {"02:00:00:00:00:01", "10.0.0.1", "a"},
    };
    ASSERT_TRUE(StaticFileManager::Save(records));
    const std::string lines =
        "dhcp-host=02:00:00:00:00:02,b,10.0.0.2,86400\n"
        "dhcp-host=id:00:01:00:01:2a:3b:4c:5d:02:00:00:aa:bb:cc,,[fd00::1],86400\n"
        "dhcp-host=02:00:00:00:00:01,a,10.0.0.1,86400\n";
    EXPECT_EQ(readFile(kStatic), lines);
    EXPECT_EQ(readFile(kPlaceholder), kPlaceholderHead + lines);

    // Two entries exist before the call and must still lead the list afterwards, giving five in
    // total. A caller that wants only the file's content has to pass an empty vector.
    std::vector<StaticFileRecord> loaded{{"x1", "1.1.1.1", ""}, {"x2", "2.2.2.2", ""}};
    ASSERT_TRUE(StaticFileManager::Load(loaded));
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into several macro arguments.
    EXPECT_EQ(MembersOf(loaded), (std::vector<Members>{{"x1", "1.1.1.1", ""},
                                                       {"x2", "2.2.2.2", ""},
                                                       {"02:00:00:00:00:02", "10.0.0.2", "b"},
                                                       {kDuid, "fd00::1", ""},
                                                       {"02:00:00:00:00:01", "10.0.0.1", "a"}}));
}

TEST_F(StaticFileTest, EmptySaveRemovesTheFileAndRebuildsThePlaceholder) {
    // Starts with a real line, so that the first empty Save has something to remove. The file must
    // be gone afterwards, not merely empty, since Exist counts an empty file as present.
    writeFile(kStatic, "dhcp-host=02:00:00:aa:bb:cc,laptop,192.168.1.20,86400\n");
    ASSERT_TRUE(StaticFileManager::Save({}));
    EXPECT_FALSE(exists(kStatic));
    EXPECT_EQ(readFile(kPlaceholder), kPlaceholderHead);
    // Again with no file at all.
    ASSERT_TRUE(StaticFileManager::Save({}));
    EXPECT_FALSE(exists(kStatic));
    EXPECT_TRUE(logLines().empty());
}

TEST_F(StaticFileTest, SaveOnARootWithoutTheDirectoryMakesIt) {
    // Takes away the directory that SetUp made, so Save has to create it before it can write
    // either file.
    std::filesystem::remove_all(path("/etc/dhcpd"));
    ASSERT_TRUE(StaticFileManager::Save({{"02:00:00:aa:bb:cc", "192.168.1.20", "laptop"}}));
    EXPECT_EQ(readFile(kStatic), "dhcp-host=02:00:00:aa:bb:cc,laptop,192.168.1.20,86400\n");
    EXPECT_EQ(readFile(kPlaceholder), std::string(kPlaceholderHead) +
                                          "dhcp-host=02:00:00:aa:bb:cc,laptop,192.168.1.20,86400\n");
    EXPECT_TRUE(logLines().empty());
}

TEST_F(StaticFileTest, LoadOfAMissingFileIsAnEmptyListAndExistTellsTheFile) {
    EXPECT_FALSE(StaticFileManager::Exist());
    std::vector<StaticFileRecord> loaded{{"a", "1.1.1.1", ""}};
    ASSERT_TRUE(StaticFileManager::Load(loaded));
    // The entry that was there before the call is still the only one: a missing file adds nothing,
    // clears nothing and is not a failure.
    EXPECT_EQ(loaded.size(), 1u);
    writeFile(kStatic, "");
    // Exist asks for the file, not for records in it, so zero bytes are enough.
    EXPECT_TRUE(StaticFileManager::Exist());
}

TEST_F(StaticFileTest, LoadSkipsBlankLinesReadsALastLineWithoutLineFeedAndFailsOnGarbage) {
    // Three conditions in one text: an empty line in the middle, blanks inside a field, and a last
    // line that ends without a line feed yet must still count.
    writeFile(kStatic,
              "dhcp-host=02:00:00:00:00:01,a,10.0.0.1,86400\n"
              "\n"
              "dhcp-host=02:00:00:00:00:02, b ,10.0.0.2,86400");
    std::vector<StaticFileRecord> loaded;
    ASSERT_TRUE(StaticFileManager::Load(loaded));
    // Fields are taken as they stand: the blanks around " b " stay.
    EXPECT_EQ(MembersOf(loaded), (std::vector<Members>{{"02:00:00:00:00:01", "10.0.0.1", "a"},
                                                       {"02:00:00:00:00:02", "10.0.0.2", " b "}}));

    // A line with too few fields fails the load; the records before it stay.
    writeFile(kStatic,
              "dhcp-host=02:00:00:00:00:01,a,10.0.0.1,86400\n"
              "dhcp-host=02:00:00:00:00:02\n"
              "dhcp-host=02:00:00:00:00:03,c,10.0.0.3,86400\n");
    // Needed because Load appends; the two records of the first part would otherwise stand before
    // the expected one.
    loaded.clear();
    // Reading stops at the bad line, so the valid third line is not taken, and the first record is
    // not rolled back. After false the vector holds a partial list that must not be taken for the
    // file's content.
    EXPECT_FALSE(StaticFileManager::Load(loaded));
    EXPECT_EQ(MembersOf(loaded), (std::vector<Members>{{"02:00:00:00:00:01", "10.0.0.1", "a"}}));
    EXPECT_EQ(logLines(),
              std::vector<std::string>{
                  "utility:N cannot read from static conf: dhcp-host=02:00:00:00:00:02"});
}

// ---- save failures leave everything as it was ------------------------------------------

TEST_F(StaticFileTest, FailedWriteLeavesTheOldFileAndPlaceholderByteForByte) {
    const std::string old = "dhcp-host=02:00:00:aa:bb:cc,laptop,192.168.1.20,86400\n";
    writeFile(kStatic, old);
    writeFile(kPlaceholder, "previous placeholder\n");
    std::vector<StaticFileRecord> many;
    // The lines are 48 to 50 bytes long and add up to 9890 bytes, far over the limit set below, so
    // the write has to break off partway. A single record would fit and prove nothing.
    for (int i = 0; i < 200; ++i)
        many.emplace_back("02:00:00:00:00:01", "10.0.0." + std::to_string(i % 250), "host");
    {
        // The enclosing block ends the limit's life right after Save, so it does not reach into
        // the checks that follow.
        FileSizeLimit limit(1024);  // the new content needs about 9 KiB
        EXPECT_FALSE(StaticFileManager::Save(many));
    }
    // Both files must be intact, not just the one that failed: a new placeholder beside an old
    // host file would leave the two contradicting each other.
    EXPECT_EQ(readFile(kStatic), old);
    EXPECT_EQ(readFile(kPlaceholder), "previous placeholder\n");
    EXPECT_EQ(logLines(), std::vector<std::string>{
                              "utility:N cannot write static conf: /etc/dhcpd/dhcpdStatic.ori"});
    EXPECT_EQ(root.RcCalls().size(), 0u);
}

TEST_F(StaticFileTest, SaveRefusesAFieldThatWouldSplitOrAddALine) {
    const std::string old = "dhcp-host=02:00:00:aa:bb:cc,laptop,192.168.1.20,86400\n";
    // The separators, '=' and ',', would shift fields on reading, and line breaks would start a
    // new directive. An IPv4 record whose identifier starts with "id:" would be read as the IPv6
    // form. The last row makes 10 + 1000 + 1 + 30 + 1 + 8 + 6 = 1056 characters. The NUL row
    // passes its length, 8, because the string would otherwise end at the NUL.
    struct Case {
        const char* name;
        Members record;
    } cases[] = {
        {"line feed in host name", {"02:00:00:aa:bb:cc", "10.0.0.1", "a\ndhcp-script=/bin/sh"}},
        {"carriage return in identifier", {"02:00:00:aa:bb:cc\r", "10.0.0.1", "a"}},
        {"comma in host name", {"02:00:00:aa:bb:cc", "10.0.0.1", "a,ignore"}},
        {"equals sign in address", {"02:00:00:aa:bb:cc", "10.0.0.1=", "a"}},
        {"NUL inside identifier", {std::string("02:00\0,x", 8), "10.0.0.1", "a"}},
        {"IPv4 line read back as the other form", {"id:01:02", "10.0.0.1", "a"}},
        {"line over 1023 characters", {std::string(1000, 'a'), "10.0.0.1", std::string(30, 'h')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restored for each case so that damage done in one cannot show up in the next; the log is
        // emptied for the same reason, as it is compared whole.
        writeFile(kStatic, old);
        ClearLog();
        // A valid record comes first, so a Save that wrote records one by one would leave its line
        // behind. One bad record must refuse the whole list.
        const std::vector<StaticFileRecord> records{
            {"02:00:00:00:00:09", "10.0.0.9", "fine"},
            {c.record.identifier, c.record.ip, c.record.hostname}};
        EXPECT_FALSE(StaticFileManager::Save(records));
        EXPECT_EQ(readFile(kStatic), old);
        // The refusal has to come before the placeholder is written as well, or this file would
        // now exist.
        EXPECT_FALSE(exists(kPlaceholder));
        EXPECT_EQ(logLines(),
                  std::vector<std::string>{
                      "utility:N cannot write static conf: /etc/dhcpd/dhcpdStatic.ori"});
    }
}

TEST_F(StaticFileTest, EmptySaveThatCannotRemoveTheFileFails) {
    // A non-empty directory in the file's place cannot be removed.
    root.MkDir(std::string(kStatic) + "/sub");
    EXPECT_FALSE(StaticFileManager::Save({}));
    EXPECT_TRUE(exists(kStatic));
    // When the removal fails, the placeholder must not be rebuilt either, since its empty host
    // list would not match what still stands in the other file.
    EXPECT_FALSE(exists(kPlaceholder));
    EXPECT_EQ(logLines(), std::vector<std::string>{
                              "utility:N cannot remove static conf: /etc/dhcpd/dhcpdStatic.ori"});
}

// ---- writeStaticConf and readStaticConf ------------------------------------------------

TEST_F(StaticFileTest, WriteStaticConfAppendsOneLineAndCutsAt1023) {
    // Unlike Save, this function adds to the end of the file and leaves the choice of form to the
    // caller, who passes the format.
    ASSERT_EQ(
        writeStaticConf("02:00:00:aa:bb:cc", "192.168.1.20", "laptop", varo::dhcp::kStaticV4Format),
        0);
    ASSERT_EQ(writeStaticConf(kDuid, "fd00::20", "", varo::dhcp::kStaticV6Format), 0);
    const std::string longName(2000, 'h');
    ASSERT_EQ(writeStaticConf("02:00:00:aa:bb:cd", "10.0.0.1", longName.c_str(),
                              varo::dhcp::kStaticV4Format),
              0);
    // The text before the name takes 28 characters, so 995 of the 2000 'h' remain, and the address
    // and lease time are lost. The call still returns 0, whereas Save refuses a line this long.
    // The line feed comes after the cut, so the next line starts cleanly.
    const std::string cut = ("dhcp-host=02:00:00:aa:bb:cd," + longName).substr(0, 1023);
    EXPECT_EQ(readFile(kStatic),
              "dhcp-host=02:00:00:aa:bb:cc,laptop,192.168.1.20,86400\n"
              "dhcp-host=id:00:01:00:01:2a:3b:4c:5d:02:00:00:aa:bb:cc,,[fd00::20],86400\n" +
                  cut + "\n");
    EXPECT_TRUE(logLines().empty());
}

TEST_F(StaticFileTest, WriteStaticConfRefusesNullTextsUnsafeFieldsAndForeignFormats) {
    const char* v4 = varo::dhcp::kStaticV4Format;
    // One argument is wrong per row. A format must hold exactly three plain %s and then one %d,
    // because three strings and an int are passed to it; a missing, extra, reordered or widened
    // conversion is refused.
    struct Case {
        const char* name;
        const char* identifier;
        const char* ip;
        const char* hostname;
        const char* format;
    } cases[] = {
        {"null identifier", nullptr, "10.0.0.1", "a", v4},
        {"null address", "02:00:00:aa:bb:cc", nullptr, "a", v4},
        {"null host name", "02:00:00:aa:bb:cc", "10.0.0.1", nullptr, v4},
        {"null format", "02:00:00:aa:bb:cc", "10.0.0.1", "a", nullptr},
        {"line feed", "02:00:00:aa:bb:cc", "10.0.0.1", "a\nport=53", v4},
        {"comma", "02:00:00:aa:bb:cc", "10.0.0.1,10.0.0.2", "a", v4},
        {"four strings", "02:00:00:aa:bb:cc", "10.0.0.1", "a", "%s,%s,%s,%s"},
        {"three conversions", "02:00:00:aa:bb:cc", "10.0.0.1", "a", "%s,%s,%s"},
        {"int first", "02:00:00:aa:bb:cc", "10.0.0.1", "a", "%d,%s,%s,%s"},
        {"width", "02:00:00:aa:bb:cc", "10.0.0.1", "a", "%s,%s,%900s,%d"},
        {"%n", "02:00:00:aa:bb:cc", "10.0.0.1", "a", "%s%s%s%n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        EXPECT_EQ(writeStaticConf(c.identifier, c.ip, c.hostname, c.format), -1);
        // Null texts, bad fields and bad formats share one message, so the log does not tell which
        // argument was refused.
        EXPECT_EQ(logLines(),
                  std::vector<std::string>{"varodhcp:N Error Static Host Setting parameter!"});
    }
    // The arguments are checked before the file is opened, so not even an empty file appears.
    EXPECT_FALSE(exists(kStatic));
    // A literal percent sign is fine.
    EXPECT_EQ(writeStaticConf("a", "b", "c", "x=%s,%s,%s,%d%%"), 0);
    // Shows the order in which a format receives its values: identifier "a", host name "c",
    // address "b", then the lease time, although the call takes the address before the host name.
    EXPECT_EQ(readFile(kStatic), "x=a,c,b,86400%\n");
}

TEST_F(StaticFileTest, WriteStaticConfReportsAFailedAppend) {
    root.MkDir(kStatic);  // a directory cannot take a line
    EXPECT_EQ(writeStaticConf("02:00:00:aa:bb:cc", "10.0.0.1", "a", varo::dhcp::kStaticV4Format),
              -1);
    // The message differs from that of a refused parameter, so the log separates a bad call from a
    // file that cannot be written.
    EXPECT_EQ(logLines(),
              std::vector<std::string>{"varodhcp:N Error append on /etc/dhcpd/dhcpdStatic.ori!"});
}

TEST_F(StaticFileTest, ReadStaticConfSplitsFieldsCutsToBuffersAndRefusesShortLines) {
    // 300 characters exceed the IPv4 cut of 19 but fit the IPv6 limit of 1023, so this identifier
    // comes back whole, while the 2000-character host name and the 60-character address are cut.
    const std::string id300(300, 'i');
    const std::string host2000(2000, 'h');
    const std::string ip60(60, '6');
    // A line splits at '=' as well as at ',', so "dhcp-host" is field 0 and the identifier field
    // 1. Four fields are enough; the lease time may be missing. "[]" gives an empty address, but a
    // lone "[" is an error.
    struct Case {
        const char* name;
        std::string line;
        int result;
        Members out;
    } cases[] = {
        {"IPv4 form",
         "dhcp-host=02:00:00:aa:bb:cc,laptop,192.168.1.20,86400",
         0,
         {"02:00:00:aa:bb:cc", "192.168.1.20", "laptop"}},
        {"IPv6 form", "dhcp-host=id:00:01:02,,[fd00::20],86400", 0, {"00:01:02", "fd00::20", ""}},
        {"field 0 is not looked at", "anything,02:00,h,10.0.0.1", 0, {"02:00", "10.0.0.1", "h"}},
        {"IPv4 identifier and address cut to 19",
         "dhcp-host=02:00:00:aa:bb:cc:dd:ee,h,192.168.100.200.3000,1",
         0,
         {"02:00:00:aa:bb:cc:d", "192.168.100.200.300", "h"}},
        {"IPv6 identifier and host name cut to 1023, address to 45",
         "dhcp-host=id:" + id300 + "," + host2000 + ",[" + ip60 + "],1",
         0,
         {id300, ip60.substr(0, 45), host2000.substr(0, 1023)}},
        {"empty brackets", "dhcp-host=id:01,h,[],1", 0, {"01", "", "h"}},
        {"three fields", "dhcp-host=02:00:00:aa:bb:cc,h", -1, {"", "", ""}},
        {"one bracket", "dhcp-host=id:01,h,[,1", -1, {"", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The call passes no sizes, so the buffers must be large enough for the longest cuts:
        // 1023, 45 and 1023 characters, each with its terminator. They start zeroed, so the empty
        // results in the failing rows show that nothing was written.
        char identifier[1024] = {};
        char ip[46] = {};
        char hostname[1024] = {};
        EXPECT_EQ(readStaticConf(identifier, ip, hostname, c.line.c_str()), c.result);
        EXPECT_EQ((Members{identifier, ip, hostname}), c.out);
    }
    EXPECT_TRUE(logLines().empty());
}

// ---- isReservedHost and IsSystemReservedMac --------------------------------------------

// The reserved-host test is internal; its caller getExpireTime shows it: "unlimited" for a
// reserved client, "expired" for an ended lease of any other, -1 when the test fails.
TEST_F(StaticFileTest, ReservedHostNeedsTheIdentifiersLineToNameTheAddress) {
    char text[1024] = {};
    EXPECT_EQ(getExpireTime(text, 1, "02:00:00:aa:bb:cc", "10.0.0.1"), 0);
    EXPECT_STREQ(text, "expired");
    // The query has a side effect: from here on Exist would answer true, although no host has been
    // stored.
    EXPECT_TRUE(exists(kStatic)) << "a missing file is created empty";
    EXPECT_EQ(readFile(kStatic), "");

    // The same identifier stands on two lines with different addresses, which shows that the
    // search ends at the first line that matches the identifier.
    writeFile(kStatic,
              "dhcp-host=02:00:00:aa:bb:cc,laptop,192.168.1.20,86400\n"
              "dhcp-host=02:00:00:aa:bb:cc,laptop,192.168.1.21,86400\n"
              "dhcp-host=id:00:01:00:01:aa,,[fd00::20],86400\n");
    struct Case {
        const char* name;
        const char* ip;
        const char* identifier;
        const char* text;  // nullptr: the test fails
    } cases[] = {
        {"IPv4 reserved", "192.168.1.20", "02:00:00:aa:bb:cc", "unlimited"},
        {"only the first line of the identifier counts", "192.168.1.21", "02:00:00:aa:bb:cc",
         "expired"},
        {"another address", "192.168.1.2", "02:00:00:aa:bb:cc", "expired"},
        {"unknown identifier", "192.168.1.20", "02:00:00:aa:bb:cd", "expired"},
        {"identifier prefix is not the identifier", "192.168.1.20", "02:00:00:aa:bb:c", "expired"},
        {"IPv6 reserved", "fd00::20", "00:01:00:01:aa", "unlimited"},
        {"IPv6 identifier prefix", "fd00::20", "00:01:00:01", "expired"},
        {"IPv6 address of an IPv4 client", "fd00::20", "02:00:00:aa:bb:cc", "expired"},
        {"neither address family", "hello", "02:00:00:aa:bb:cc", nullptr},
        {"empty address", "", "02:00:00:aa:bb:cc", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        char out[1024] = {};
        EXPECT_EQ(getExpireTime(out, 1, c.identifier, c.ip), c.text ? 0 : -1);
        if (c.text) {
            EXPECT_STREQ(out, c.text);
            EXPECT_TRUE(logLines().empty());
        } else {
            // Only an address of neither family is an error and is logged; a client that is simply
            // not reserved gets "expired" and leaves no log line.
            EXPECT_EQ(logLines(), std::vector<std::string>{"varodhcp:N check reserved list fail"});
        }
    }
}

TEST(SystemReservedMacTest, AcceptsNoIdentifier) {
    // The broadcast address is in the list to show that it gets no special treatment; the others
    // are an empty text, an ordinary MAC address and a DUID.
    for (const char* id : {"", "ff:ff:ff:ff:ff:ff", "02:00:00:aa:bb:cc", kDuid}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(varo::dhcp::IsSystemReservedMac(id));
    }
}

}  // namespace
