// varo::net::utils::ConfigNoSection: what Write stores reads back, Write merges into an
// existing file, refuses what would break a line, and never leaves a torn file behind.
#include <errno.h>
#include <varo/net.h>

#include "fixture.h"
#include "net_test_util.h"

namespace {

using varo::net::utils::ConfigNoSection;
using varo::test::DirEntries;
using varo::test::FileSizeLimit;

// The object under test and the fixture's readFile and writeFile take this same absolute path, and
// path() gives its place under the test's root for helpers that need the real one.
constexpr char kInfo[] = "/etc/dhcpd/wpad-eth0.info";

class ConfigTest : public varo::test::RootTest {};

TEST_F(ConfigTest, WrittenKeysReadBack) {
    ConfigNoSection out;
    out.SetName(kInfo);
    EXPECT_EQ(out.AddKeyValue("enable", true), 0);
    EXPECT_EQ(out.AddKeyValue("off", false), 0);
    // A string literal turns into a bool by a built-in conversion, which overload resolution
    // prefers to building a std::string. Were there only bool and std::string overloads, this line
    // would store "yes" instead of the URL.
    EXPECT_EQ(out.AddKeyValue("url", "http://wpad.example/wpad.dat"), 0);  // not the bool form
    // The value ends in a backslash on purpose. Written unescaped it would escape the closing
    // quote of the line, so the writer has to double it.
    EXPECT_EQ(out.AddKeyValue("quoted", std::string("say \"hi\" \\ back\\")), 0);
    EXPECT_EQ(out.AddKeyValue("empty", std::string()), 0);
    ASSERT_GE(out.Write(), 0);  // /etc/dhcpd did not exist: Write creates it
    // A new file lists its keys in byte order, not in the order they were added: "empty" comes
    // before "enable" because 'm' sorts before 'n'.
    EXPECT_EQ(readFile(kInfo),
              "empty=\"\"\n"
              "enable=\"yes\"\n"
              "off=\"no\"\n"
              "quoted=\"say \\\"hi\\\" \\\\ back\\\\\"\n"
              "url=\"http://wpad.example/wpad.dat\"\n");

    ConfigNoSection in;
    in.SetName(kInfo);
    ASSERT_GE(in.Read(), 0);
    EXPECT_EQ(in.GetKeyValue("enable"), "yes");
    EXPECT_EQ(in.GetKeyValue("off"), "no");
    EXPECT_EQ(in.GetKeyValue("url"), "http://wpad.example/wpad.dat");
    EXPECT_EQ(in.GetKeyValue("quoted"), "say \"hi\" \\ back\\");
    // GetKeyValue answers "" for a key stored empty and for a missing one alike, so only HasKey
    // tells the two apart.
    EXPECT_TRUE(in.HasKey("empty"));
    EXPECT_EQ(in.GetKeyValue("missing"), "");
    EXPECT_FALSE(in.HasKey("missing"));
    // Only the file and no temporary is left in the directory.
    EXPECT_EQ(DirEntries(path("/etc/dhcpd")), std::vector<std::string>{"wpad-eth0.info"});
}

TEST_F(ConfigTest, ReadsFilesWrittenByOthers) {
    // Each line holds one leniency of the reader. Blanks around key and value and the carriage
    // return are dropped, the value starts after the first '=' (so "bare" is "x=y"), a later
    // duplicate wins, a line without '=' is skipped, and the last line needs no line feed.
    writeFile(kInfo,
              "# written by hand\n"
              "\n"
              "  enable = yes\r\n"
              "url=\"http://a/b?c=d\"\n"
              "bare=x=y\n"
              "dup=\"first\"\n"
              "dup=\"second\"\n"
              "no equals sign\n"
              "odd=\"unknown \\n escape\"\n"
              // As the writer wrote values before it escaped "$" and "`" too.
              "old=\"$(id) `id` \\\\$HOME \\\"\"");
    ConfigNoSection in;
    in.SetName(kInfo);
    in.AddKeyValue("stale", "held before Read");
    ASSERT_GE(in.Read(), 0);
    EXPECT_EQ(in.GetKeyValue("enable"), "yes");
    EXPECT_EQ(in.GetKeyValue("url"), "http://a/b?c=d");
    EXPECT_EQ(in.GetKeyValue("bare"), "x=y");
    EXPECT_EQ(in.GetKeyValue("dup"), "second");
    EXPECT_EQ(in.GetKeyValue("odd"), "unknown \\n escape");
    // Escapes are undone from left to right: the file's two backslashes before $HOME become one,
    // and the dollar sign after them stays an ordinary character.
    EXPECT_EQ(in.GetKeyValue("old"), "$(id) `id` \\$HOME \"");
    EXPECT_FALSE(in.HasKey("stale"));  // the object holds exactly the file's keys
}

// A settings file sourced by a shell assigns each value as written and runs nothing; keys
// that are no shell name (the line would be a command) are not written.
TEST_F(ConfigTest, SourcingAWrittenFileRunsNothing) {
    const std::string marker = path("/ran");
    for (const std::string& url : varo::test::ShellHostileValues(marker)) {
        SCOPED_TRACE(url);
        ConfigNoSection out;
        out.SetName(kInfo);
        out.AddKeyValue("enable", true);
        out.AddKeyValue("url", url);
        ASSERT_GE(out.Write(), 0);
        // Starts at a value that the check below refuses, so the 0 expected there has to come from
        // the shell run.
        int status = -1;
        EXPECT_EQ(varo::test::SourcedValues(path(kInfo), {"enable", "url"}, &status),
                  (std::vector<std::string>{"yes", url}));
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(exists("/ran"));
        ConfigNoSection in;
        in.SetName(kInfo);
        ASSERT_GE(in.Read(), 0);
        EXPECT_EQ(in.GetKeyValue("url"), url);
    }
    // Holds the file of the last URL in the loop above, which each refused key must leave as it
    // is.
    const std::string before = readFile(kInfo);
    for (const std::string key : {"a;touch", "$(x)", "1st", "a-b", "a.b"}) {
        SCOPED_TRACE(key);
        ConfigNoSection out;
        out.SetName(kInfo);
        EXPECT_LT(out.AddKeyValue(key, "v"), 0);
        // The refusal of AddKeyValue stays with the object, so Write fails as well, even for a
        // caller that ignored the first result.
        EXPECT_LT(out.Write(), 0);
    }
    EXPECT_EQ(readFile(kInfo), before);
}

TEST_F(ConfigTest, ReadOfMissingOrUnnamedFileFails) {
    ConfigNoSection missing;
    missing.SetName(kInfo);
    EXPECT_LT(missing.Read(), 0);
    // SetName is never called here, so neither Read nor Write has a path to work on.
    ConfigNoSection unnamed;
    EXPECT_LT(unnamed.Read(), 0);
    EXPECT_LT(unnamed.Write(), 0);
}

TEST_F(ConfigTest, WriteMergesIntoExistingFile) {
    // A merge keeps the place of what it finds. The first "url" line takes the new value and the
    // second is dropped, the comment and the foreign "owner" line stay, and only a key the file
    // lacks goes to the end.
    writeFile(kInfo,
              "# settings\n"
              "url=\"http://old/\"\n"
              "owner=\"someone else\"\n"
              "url=\"duplicate\"\n"
              "enable=\"no\"\n");
    ConfigNoSection out;
    out.SetName(kInfo);
    out.AddKeyValue("enable", true);
    out.AddKeyValue("url", "http://new/");
    out.AddKeyValue("added", "z");
    ASSERT_GE(out.Write(), 0);
    EXPECT_EQ(readFile(kInfo),
              "# settings\n"
              "url=\"http://new/\"\n"
              "owner=\"someone else\"\n"
              "enable=\"yes\"\n"
              "added=\"z\"\n");
}

TEST_F(ConfigTest, RefusesKeysAndValuesThatBreakALine) {
    struct Case {
        const char* name;
        std::string key;
        std::string value;
    };
    // The value with a line feed would smuggle in a second setting, enable="no", if it were
    // written as it is. The NUL case gives its length of 3, since a plain literal would end at the
    // 'a'.
    const Case cases[] = {
        {"empty key", "", "v"},
        {"key with equals", "a=b", "v"},
        {"key with blank", "a b", "v"},
        {"key with quote", "a\"", "v"},
        {"key with line feed", "a\nb", "v"},
        {"value with line feed", "url", "http://x/\nenable=\"no\""},
        {"value with carriage return", "url", "http://x/\r"},
        {"value with NUL", "url", std::string("a\0b", 3)},
    };
    const std::string before = "enable=\"yes\"\nurl=\"http://kept/\"\n";
    writeFile(kInfo, before);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigNoSection out;
        out.SetName(kInfo);
        // This pair is valid and would change the file. A Write that merely skipped the refused
        // pair would store enable="no" and fail the comparison with the old text.
        out.AddKeyValue("enable", false);
        EXPECT_LT(out.AddKeyValue(c.key, c.value), 0);
        // Cleared for each case, so that the EINVAL comes from this Write and is not left over
        // from the case before.
        errno = 0;
        EXPECT_LT(out.Write(), 0);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(readFile(kInfo), before);
    }
}

TEST_F(ConfigTest, FailedWriteLeavesOldFileAndNoTemporary) {
    const std::string before = "enable=\"yes\"\nurl=\"http://kept/\"\n";
    writeFile(kInfo, before);
    ConfigNoSection out;
    out.SetName(kInfo);
    // At 64 KiB the value is far larger than the 4096 bytes allowed below, so the write breaks off
    // partway instead of failing at the start.
    out.AddKeyValue("url", std::string(64 * 1024, 'u'));
    {
        FileSizeLimit limit(4096);
        EXPECT_LT(out.Write(), 0);
    }
    EXPECT_EQ(readFile(kInfo), before);
    EXPECT_EQ(DirEntries(path("/etc/dhcpd")), std::vector<std::string>{"wpad-eth0.info"});
}

TEST_F(ConfigTest, WriteFailsWhenDirectoryCannotBeMade) {
    // A regular file takes the directory's name, so the directory can be neither created nor used.
    writeFile("/etc/dhcpd", "a file where the directory belongs");
    ConfigNoSection out;
    out.SetName(kInfo);
    out.AddKeyValue("enable", true);
    EXPECT_LT(out.Write(), 0);
}

}  // namespace
