// Core utility library: files, lines, locks, exec, process test, lists, validators, root.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <varo/core.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {

using varo::test::RootTest;

// Adds no members of its own. It gives the tests below that work on files what they share through
// RootTest: root, path, writeFile, readFile and exists. Tests that need only memory or the
// environment use plain TEST instead.
class CoreTest : public RootTest {};

// ---- system root -----------------------------------------------------------------------

TEST(SysPathTest, MapsAbsolutePathsUnderTheRoot) {
    // A relative path is returned as it is, and the join never doubles a slash: "/r/" with
    // "/etc/x" gives "/r/etc/x", and the root "/" leaves "/etc/x" unchanged. An empty variable
    // counts the same as an unset one.
    struct Case {
        const char* name;
        const char* root;  // nullptr: unset
        const char* in;
        const char* out;
    } cases[] = {
        {"unset", nullptr, "/etc/dhcpd/x", "/etc/dhcpd/x"},
        {"empty", "", "/etc/dhcpd/x", "/etc/dhcpd/x"},
        {"set", "/r", "/etc/dhcpd/x", "/r/etc/dhcpd/x"},
        {"trailing slash", "/r/", "/etc/x", "/r/etc/x"},
        {"slash root", "/", "/etc/x", "/etc/x"},
        {"relative stays", "/r", "etc/x", "etc/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // setenv needs a real string, so the nullptr row has to take the unsetenv branch. That
        // also clears what an earlier row or the environment of the test run may have set.
        if (c.root)
            setenv("VARO_SYSROOT", c.root, 1);
        else
            unsetenv("VARO_SYSROOT");
        // The variable changes between rows within one process, so SysPath has to look at it on
        // each call. A value remembered from the first call would fail the later rows.
        EXPECT_EQ(varo::core::SysPath(c.in), c.out);
    }
    // The environment belongs to the whole process. Leaving the last row's "/r" set would move the
    // paths of tests that run afterwards.
    unsetenv("VARO_SYSROOT");
}

// ---- key-value files -------------------------------------------------------------------

TEST_F(CoreTest, GetKeyValueReadsFirstLineOfKeyWithoutQuotes) {
    // The key must match whole up to the equals sign, so "enabled=yes" is passed over when
    // "enable" is asked for. Only the first equals sign splits the line, which is why "set:a,1,2"
    // comes back complete. One pair of quotes is taken off, but blanks inside the quotes belong to
    // the value.
    struct Case {
        const char* name;
        const char* content;
        const char* key;
        int result;
        const char* value;
    } cases[] = {
        {"quoted", "enable=\"yes\"\n", "enable", 1, "yes"},
        {"unquoted", "enable=yes\n", "enable", 1, "yes"},
        {"empty value", "enable=\n", "enable", 1, ""},
        {"crlf", "enable=\"yes\"\r\n", "enable", 1, "yes"},
        {"blank kept inside quotes", "enable=\"yes \"\n", "enable", 1, "yes "},
        {"first of two", "k=1\nk=2\n", "k", 1, "1"},
        {"prefix is not the key", "enabled=yes\nenable=no\n", "enable", 1, "no"},
        {"no line feed at end", "a=1\nb=2", "b", 1, "2"},
        {"leading blanks", "  port=0\n", "port", 1, "0"},
        {"missing key", "a=1\n", "enable", 0, ""},
        {"value keeps later equals", "dhcp-range=set:a,1,2\n", "dhcp-range", 1, "set:a,1,2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile("/etc/kv", c.content);
        // A fresh empty buffer for each row keeps a value of the row before from passing as this
        // row's result. The missing-key row therefore reads "" whether the call clears the buffer
        // or leaves it alone.
        char buf[1024] = "";
        EXPECT_EQ(VLIBCFileGetKeyValue("/etc/kv", c.key, buf, sizeof buf, 0), c.result);
        EXPECT_STREQ(buf, c.value);
    }
}

// A missing file (-1) is told apart from a missing key in a file that can be read (0, in the table
// above).
TEST_F(CoreTest, GetKeyValueFailsOnMissingFileAndCutsToBuffer) {
    char buf[4] = "";
    EXPECT_EQ(VLIBCFileGetKeyValue("/etc/none", "k", buf, sizeof buf, 0), -1);
    writeFile("/etc/kv", "k=abcdef\n");
    // Cutting is not reported: four bytes hold three characters and the ending NUL, so "abcdef"
    // becomes "abc" and the result is still 1. A caller that must not lose text has to pass a
    // large enough buffer.
    EXPECT_EQ(VLIBCFileGetKeyValue("/etc/kv", "k", buf, sizeof buf, 0), 1);
    EXPECT_STREQ(buf, "abc");
}

TEST_F(CoreTest, SetKeyValueReplacesOrAppendsAndReadsBack) {
    // The format receives the key first and the value second; nullptr selects the plain key=value
    // form. An existing line is replaced where it stands, so the lines around it keep their order,
    // and a missing key goes to the end, after a line feed if the last line lacked one.
    struct Case {
        const char* name;
        const char* before;  // nullptr: no file
        const char* fmt;
        const char* after;
    } cases[] = {
        {"creates with default form", nullptr, nullptr, "enable=no\n"},
        {"quoted form", nullptr, "%s=\"%s\"\n", "enable=\"no\"\n"},
        {"replaces first line of key", "a=1\nenable=\"yes\"\nb=2\n", "%s=\"%s\"\n",
         "a=1\nenable=\"no\"\nb=2\n"},
        {"appends after last line without line feed", "a=1", nullptr, "a=1\nenable=no\n"},
        {"format without line feed gets one", "", "%s=%s", "enable=no\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from its own file. Without this the nullptr row would not test creation,
        // and a row could find the line written by the row before.
        root.Remove("/etc/kv");
        if (c.before) writeFile("/etc/kv", c.before);
        EXPECT_EQ(VLIBCFileSetKeyValue("/etc/kv", "enable", "no", c.fmt), 1);
        EXPECT_EQ(readFile("/etc/kv"), c.after);
        // Reading back through the getter ties the two functions together: whichever form was
        // written, with or without quotes, the value must come back as plain "no".
        char buf[64] = "";
        EXPECT_EQ(VLIBCFileGetKeyValue("/etc/kv", "enable", buf, sizeof buf, 0), 1);
        EXPECT_STREQ(buf, "no");
    }
}

TEST_F(CoreTest, SetKeyValueRefusesTextThatWouldChangeTheFile) {
    writeFile("/etc/kv", "a=1\n");
    // Each row would write something other than one line for the given key. The value "v\nport=53"
    // would add a second setting, and the key "k=x" would read back as key "k" with value "x=v". A
    // format must take exactly two strings: "%d" would read the value pointer as a number, and a
    // single "%s" would drop the value.
    struct Case {
        const char* name;
        const char* key;
        const char* value;
        const char* fmt;
    } cases[] = {
        {"line feed in value", "k", "v\nport=53", nullptr},
        {"carriage return in value", "k", "v\r", nullptr},
        {"equals in key", "k=x", "v", nullptr},
        {"line feed in key", "k\n", "v", nullptr},
        {"empty key", "", "v", nullptr},
        {"format reading a number", "k", "v", "%s=%d\n"},
        {"format with one string", "k", "v", "%s\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VLIBCFileSetKeyValue("/etc/kv", c.key, c.value, c.fmt), -1);
        // One file serves all rows, because a refused call must not have touched it. The checks
        // therefore have to come before the first write, not after it.
        EXPECT_EQ(readFile("/etc/kv"), "a=1\n");
    }
}

// ---- line files ------------------------------------------------------------------------

TEST_F(CoreTest, GetLineFindsFirstLineContainingText) {
    // The last line has no line feed on purpose: it must be found like any other line.
    writeFile("/etc/l", "dhcp-host=aa,h,1.2.3.4,86400\ndhcp-host=bb,h,1.2.3.5,86400");
    char buf[1024] = "";
    EXPECT_EQ(VLIBCFileGetLine("/etc/l", "dhcp-host=bb", buf, sizeof buf, 1024), 1);
    EXPECT_STREQ(buf, "dhcp-host=bb,h,1.2.3.5,86400");
    // Both lines contain this text, so the result shows that the search stops at the first one in
    // file order.
    EXPECT_EQ(VLIBCFileGetLine("/etc/l", "dhcp-host=", buf, sizeof buf, 0), 1);
    EXPECT_STREQ(buf, "dhcp-host=aa,h,1.2.3.4,86400");
    EXPECT_EQ(VLIBCFileGetLine("/etc/l", "cc", buf, sizeof buf, 0), 0);
    EXPECT_EQ(VLIBCFileGetLine("/etc/none", "cc", buf, sizeof buf, 0), -1);
    // Five bytes hold "dhcp" and the NUL. The text searched for, "bb", is not in that cut copy, so
    // the match has to be made on the whole line before it is copied out.
    char small[5];
    EXPECT_EQ(VLIBCFileGetLine("/etc/l", "bb", small, sizeof small, 0), 1);
    EXPECT_STREQ(small, "dhcp");
}

TEST_F(CoreTest, AddLineAppendsWholeLines) {
    // The modes differ only when the file is absent: create makes it, append returns -1 and must
    // not leave an empty file behind. An anchor that matches no line is not an error; the line
    // then goes last and the result is still 1. An unknown mode is refused before the file
    // changes.
    struct Case {
        const char* name;
        const char* before;  // nullptr: no file
        const char* anchor;
        int mode;
        int result;
        const char* after;  // nullptr: no file
    } cases[] = {
        {"create", nullptr, nullptr, VLIBC_ADDLINE_CREATE, 1, "new\n"},
        {"append needs the file", nullptr, nullptr, VLIBC_ADDLINE_APPEND, -1, nullptr},
        {"append", "a\n", nullptr, VLIBC_ADDLINE_APPEND, 1, "a\nnew\n"},
        {"last line without line feed", "a", nullptr, VLIBC_ADDLINE_APPEND, 1, "a\nnew\n"},
        {"after anchor", "a\nb\nc\n", "b", VLIBC_ADDLINE_APPEND, 1, "a\nb\nnew\nc\n"},
        {"anchor missing goes last", "a\n", "zz", VLIBC_ADDLINE_APPEND, 1, "a\nnew\n"},
        {"unknown mode", "a\n", nullptr, 7, -1, "a\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        root.Remove("/etc/l");
        if (c.before) writeFile("/etc/l", c.before);
        EXPECT_EQ(VLIBCFileAddLine("/etc/l", c.anchor, "new", c.mode), c.result);
        if (c.after)
            EXPECT_EQ(readFile("/etc/l"), c.after);
        else
            EXPECT_FALSE(exists("/etc/l"));
    }
}

// A line cut by a full disk must not swallow the next one: both the text and the record
// mode put a line feed first, and a record's torn write is cut back off.
TEST_F(CoreTest, AppendLineStartsALineOfItsOwn) {
    // The line may come with or without its own line feed; the file gets exactly one either way.
    // Only a line feed ends a line, so after "a\r" one is still added first and the file becomes
    // "a\r\nb\n".
    struct Case {
        const char* name;
        const char* before;
        const char* line;
        varo::core::AppendMode mode;
        const char* after;
    } cases[] = {
        {"empty file", "", "new", varo::core::AppendMode::Text, "new\n"},
        {"ended file", "a\n", "new\n", varo::core::AppendMode::Text, "a\nnew\n"},
        {"unended file", "a", "new", varo::core::AppendMode::Text, "a\nnew\n"},
        {"record on unended file", "1 aa", "2 bb\n", varo::core::AppendMode::Record,
         "1 aa\n2 bb\n"},
        {"carriage return is not a line feed", "a\r", "b", varo::core::AppendMode::Record,
         "a\r\nb\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile("/etc/l", c.before);
        // Opened for reading as well as for appending, because whether a line feed must go first
        // depends on the last byte already in the file.
        varo::core::UniqueFd fd(::open(path("/etc/l").c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(fd);
        const varo::core::AppendResult r = varo::core::AppendLine(fd.get(), c.line, c.mode);
        EXPECT_TRUE(r);
        EXPECT_EQ(readFile("/etc/l"), c.after);
    }
}

TEST_F(CoreTest, AppendRecordCutsATornWriteBackOff) {
    writeFile("/etc/l", "1 aa\n");
    varo::core::UniqueFd fd(::open(path("/etc/l").c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd);
    {
        // The file already has 5 bytes, so under a limit of 8 only the first 3 bytes of the
        // record, "2 b", can go in. The limit lasts for this block only, so the check after it
        // runs without it.
        varo::test::FileSizeLimit limit(8);
        const auto r =
            varo::core::AppendLine(fd.get(), "2 bbbbbbbb", varo::core::AppendMode::Record);
        EXPECT_EQ(r.failed, varo::core::AppendStep::Write);
        // A write that stores only part of the data does not fail by itself and sets no errno.
        // AppendLine reports this case as ENOSPC, and cutBackError 0 says that the partial bytes
        // were removed again.
        EXPECT_EQ(r.error, ENOSPC);
        EXPECT_EQ(r.cutBackError, 0);
    }
    EXPECT_EQ(readFile("/etc/l"), "1 aa\n");
    {
        varo::test::FileSizeLimit limit(5);  // nothing at all fits: write() fails
        const auto r = varo::core::AppendLine(fd.get(), "2 bb", varo::core::AppendMode::Record);
        EXPECT_EQ(r.failed, varo::core::AppendStep::Write);
        // Here write() itself fails, so its own errno is passed on instead of the ENOSPC used for
        // a partial write.
        EXPECT_EQ(r.error, EFBIG);
    }
    EXPECT_EQ(readFile("/etc/l"), "1 aa\n");
    // With a bad descriptor the first step already fails, before anything is written. The failed
    // field names that step, so a caller can tell it from a write that went wrong.
    const auto r = varo::core::AppendLine(-1, "x", varo::core::AppendMode::Text);
    EXPECT_EQ(r.failed, varo::core::AppendStep::Stat);
    EXPECT_EQ(r.error, EBADF);
}

TEST_F(CoreTest, RemoveLineRemovesFirstTrimmedMatchOnly) {
    // The second line matches although it has blanks at both ends, since lines are trimmed before
    // they are compared. The later exact copy stays, because one call removes one line.
    writeFile("/etc/l", "1 aa 1.2.3.4 h eth0\n  2 bb x y z \n2 bb x y z\nlast");
    EXPECT_EQ(VLIBCFileRemoveLine("/etc/l", "2 bb x y z"), 1);
    EXPECT_EQ(readFile("/etc/l"), "1 aa 1.2.3.4 h eth0\n2 bb x y z\nlast");
    // Removing an unended last line leaves the line feed of the line before it, so the file ends
    // cleanly and nothing else moves.
    EXPECT_EQ(VLIBCFileRemoveLine("/etc/l", "last"), 1);
    EXPECT_EQ(readFile("/etc/l"), "1 aa 1.2.3.4 h eth0\n2 bb x y z\n");
    // 0 means that the file was read and held no such line, -1 that there was no file to read.
    EXPECT_EQ(VLIBCFileRemoveLine("/etc/l", "nothing"), 0);
    EXPECT_EQ(VLIBCFileRemoveLine("/etc/none", "x"), -1);
}

TEST_F(CoreTest, ExistTouchRemoveUnlink) {
    EXPECT_EQ(VLIBCFileExist("/etc/f"), 0);
    EXPECT_EQ(VLIBCFileTouch("/etc/f"), 0);
    EXPECT_EQ(VLIBCFileExist("/etc/f"), 1);
    // Touching a file that exists must not truncate it. Content is written first, because an empty
    // file would not show the difference.
    writeFile("/etc/f", "keep\n");
    EXPECT_EQ(VLIBCFileTouch("/etc/f"), 0);
    EXPECT_EQ(readFile("/etc/f"), "keep\n");
    // Touch creates the file but not the directories above it.
    EXPECT_EQ(VLIBCFileTouch("/etc/nodir/f"), -1);
    EXPECT_EQ(VLIBCSysRemove("/etc/f"), 0);
    EXPECT_EQ(VLIBCSysRemove("/etc/f"), -1);
    writeFile("/etc/g", "");
    EXPECT_EQ(VLIBCSysUnlink("/etc/g"), 0);
    EXPECT_EQ(VLIBCSysUnlink("/etc/g"), -1);
    // The path given is the plain "/etc/h", yet the file must appear under the test root:
    // VLIBCSysFopen maps the path like the other calls do.
    varo::core::FilePtr f(VLIBCSysFopen("/etc/h", "w"));
    ASSERT_TRUE(f);
    EXPECT_TRUE(std::filesystem::exists(path("/etc/h")));
}

// ---- whole-file helpers ----------------------------------------------------------------

TEST_F(CoreTest, ReplaceFileIsAtomicAndKeepsMode) {
    writeFile("/etc/r", "old\n");
    ::chmod(path("/etc/r").c_str(), 0600);
    ASSERT_TRUE(varo::core::ReplaceFile("/etc/r", "new\n"));
    EXPECT_EQ(readFile("/etc/r"), "new\n");
    struct stat st;
    ASSERT_EQ(::stat(path("/etc/r").c_str(), &st), 0);
    // The new content arrives in a new file that takes over the name, so the old permissions have
    // to be carried over; otherwise 0600 could turn into a wider default mode. The mask drops the
    // file type bits of st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(varo::core::ReplaceFile("/etc/nodir/r", "x"));
    // Temporaries are named after their target, so those of "r" begin with ".r.". None may remain,
    // neither from the call that succeeded nor from the one that failed.
    for (const auto& e : std::filesystem::directory_iterator(path("/etc")))
        EXPECT_EQ(e.path().filename().string().rfind(".r.", 0), std::string::npos) << e.path();
}

// A killed writer leaves its temporary behind; the next writer of the same file removes
// it, but never a temporary that a live writer holds locked or has only just made, and
// never one of another file.
TEST_F(CoreTest, ReplaceFileSweepsStaleTemporariesOfItsFile) {
    writeFile("/etc/r", "old\n");
    // Makes a leftover of 4096 bytes and, when old is set, moves both its access and its
    // modification time back by an hour. A failing ASSERT in here leaves only the lambda, not the
    // test.
    auto temp = [&](const char* name, bool old) {
        writeFile(std::string("/etc/") + name, std::string(4096, 'x'));
        if (!old) return;
        const struct timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path(std::string("/etc/") + name).c_str(), times, 0), 0);
    };
    // The names that are swept have exactly six characters after ".r."; ".r.short" has five and so
    // is not taken for a temporary.
    temp(".r.Ab3xY9", true);   // stale: swept
    temp(".r.Zz0000", true);   // stale: swept
    temp(".r.Fresh1", false);  // a writer that has only just made it
    temp(".r.Lockd1", true);   // a writer still at work holds it locked
    temp(".r.short", true);    // not a temporary's name
    temp(".rr.Ab3xY9", true);  // the temporary of another file
    // An flock lock belongs to the open file, not to the process. This separate descriptor
    // therefore blocks an attempt by ReplaceFile to lock the file, just as another process would.
    const varo::core::UniqueFd held(::open(path("/etc/.r.Lockd1").c_str(), O_RDONLY));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

    ASSERT_TRUE(varo::core::ReplaceFile("/etc/r", "new\n"));
    EXPECT_EQ(readFile("/etc/r"), "new\n");
    std::vector<std::string> left;
    // Names starting with a dot also include the temporary of the call just made, so the
    // comparison below shows that it is gone too.
    for (const auto& e : std::filesystem::directory_iterator(path("/etc")))
        if (e.path().filename().string()[0] == '.') left.push_back(e.path().filename().string());
    // A directory iterator promises no order. Sorting by bytes puts capitals first, which gives
    // the order written in the expected list.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".r.Fresh1", ".r.Lockd1", ".r.short", ".rr.Ab3xY9"}));
}

// "Apply, and put back on failure" with backups by link: a result of 0 keeps the change;
// any other puts every file back as it was (old content, or no file), and only a script
// that ran is run again. No second name outlives the step, also for a file the change
// never replaced.
TEST_F(CoreTest, ApplyOrPutBackPutsEveryFileBackUnlessTheChangeIsInForce) {
    struct Case {
        const char* name;
        // A run that returns 0 is in force, a positive result is a refusal, and -1 means that the
        // script could not run at all.
        std::vector<int> results;  // of the successive runs
        int runs;
        bool kept;
    };
    // For "refused" the first run gives 1, the files are put back, and the second run lets the
    // script take up the old files again. With -1 nothing was applied, so the files are put back
    // without a second run.
    const Case cases[] = {
        {"in force", {0}, 1, true},
        {"refused", {1, 0}, 2, false},
        {"refused twice", {1, 1}, 2, false},
        {"could not run", {-1}, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        root.Remove("/etc/new");
        writeFile("/etc/old", "old\n");
        writeFile("/etc/same", "same\n");
        // Declared inside the loop, so the backups of all rows are gone by the time the directory
        // is searched for leftovers below.
        varo::core::FileBackup old, created, same;
        // The backups have to be taken before the change. For "/etc/new" there is nothing to link
        // to; the backup records that the file was absent, and putting back then means removing
        // it.
        ASSERT_TRUE(old.Take("/etc/old"));
        ASSERT_TRUE(created.Take("/etc/new"));
        // This file is never replaced, so its backup is a second name of the very same file.
        // Renaming one such name over the other succeeds without doing anything and leaves both,
        // so the backup name needs a removal of its own.
        ASSERT_TRUE(same.Take("/etc/same"));
        EXPECT_TRUE(old.existed());
        EXPECT_FALSE(created.existed());
        // The change has to go through ReplaceFile, which gives the name a new file. Writing into
        // the old file in place would alter the backup as well, since a link shares its content.
        ASSERT_TRUE(varo::core::ReplaceFile("/etc/old", "changed\n"));
        ASSERT_TRUE(varo::core::ReplaceFile("/etc/new", "created\n"));
        int runs = 0;
        // The index stops at the last result, so an unexpected extra run does not read past the
        // vector; the count of runs checked below reports it instead.
        const int result = varo::core::ApplyOrPutBack(
            [&] { return c.results[std::min<size_t>(runs++, c.results.size() - 1)]; },
            {&old, &created, &same});
        // The caller gets the result of the first run, not that of the second: for {1, 0} it is 1,
        // although the run after putting back succeeded.
        EXPECT_EQ(result, c.results.front());
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(readFile("/etc/old"), c.kept ? "changed\n" : "old\n");
        // readFile returns "<missing>" for a file that does not exist, so this tells a removed
        // file from an empty one.
        EXPECT_EQ(readFile("/etc/new"), c.kept ? "created\n" : "<missing>");
        EXPECT_EQ(readFile("/etc/same"), "same\n");
    }
    for (const std::string& name : varo::test::DirEntries(path("/etc")))
        EXPECT_EQ(name.find(".previous"), std::string::npos) << name;
}

TEST_F(CoreTest, RewriteFileInPlaceKeepsTheInode) {
    writeFile("/etc/leases", "a long first content\n");
    struct stat before, after;
    ASSERT_EQ(::stat(path("/etc/leases").c_str(), &before), 0);
    // The new text is shorter than the old on purpose: without a truncation the tail of the old
    // content would follow "short\n".
    ASSERT_TRUE(varo::core::RewriteFileInPlace("/etc/leases", "short\n"));
    ASSERT_EQ(::stat(path("/etc/leases").c_str(), &after), 0);
    // The same inode means that a program holding the file open goes on seeing the current
    // content. ReplaceFile would leave it with the old file.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(readFile("/etc/leases"), "short\n");
}

TEST_F(CoreTest, ReadLineReadsLinesOfAnyLength) {
    // Long enough that a reader working with a small fixed buffer would have to join several
    // pieces to return one line.
    const std::string longLine(10000, 'x');
    writeFile("/etc/l", longLine + "\nlast");
    varo::core::FilePtr f(VLIBCSysFopen("/etc/l", "r"));
    ASSERT_TRUE(f);
    std::string line;
    bool nl = false;
    ASSERT_TRUE(varo::core::ReadLine(f.get(), line, &nl));
    EXPECT_EQ(line, longLine);
    EXPECT_TRUE(nl);
    ASSERT_TRUE(varo::core::ReadLine(f.get(), line, &nl));
    EXPECT_EQ(line, "last");
    // The flag is the only way to tell a complete last line from one cut short, since the line
    // feed is not part of the returned text. An unended line still counts as a line; only the next
    // call returns false.
    EXPECT_FALSE(nl);
    EXPECT_FALSE(varo::core::ReadLine(f.get(), line, &nl));
}

// A damaged file may hold NUL bytes: the line keeps them and the next line stays its own.
TEST_F(CoreTest, ReadLineKeepsALineWithANulApartFromTheNext) {
    using namespace std::string_literals;
    // The s suffix builds the string with its full length. From a plain literal the text would end
    // at the first NUL, and the file would hold only "100 aa:bb".
    writeFile("/etc/l", "100 aa:bb\0junk\n200 cc:dd 10.0.0.2 h eth0\n\0\0\0"s);
    varo::core::FilePtr f(VLIBCSysFopen("/etc/l", "r"));
    ASSERT_TRUE(f);
    std::vector<std::string> lines;
    // The flag argument can be left out. The three NUL bytes after the last line feed still come
    // back as a line, because the end is judged by length and not by content.
    for (std::string line; varo::core::ReadLine(f.get(), line);) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"100 aa:bb\0junk"s, "200 cc:dd 10.0.0.2 h eth0",
                                               "\0\0\0"s}));
}

TEST(CopyBoundedTest, CutsToFit) {
    // Four bytes take "abc" and its NUL exactly. "abcd" is cut to "abc", still terminated, and
    // false tells the caller about the loss.
    char buf[4];
    EXPECT_TRUE(varo::core::CopyBounded(buf, sizeof buf, "abc"));
    EXPECT_STREQ(buf, "abc");
    EXPECT_FALSE(varo::core::CopyBounded(buf, sizeof buf, "abcd"));
    EXPECT_STREQ(buf, "abc");
    EXPECT_TRUE(varo::core::CopyBounded(buf, sizeof buf, ""));
    EXPECT_STREQ(buf, "");
}

// ---- locks -----------------------------------------------------------------------------

TEST_F(CoreTest, LockExcludesOtherHoldersUntilReleased) {
    int fd1 = -1, fd2 = -1;
    ASSERT_EQ(VLIBCFileLockByFile("/tmp/test.lock", 1, &fd1), 1);
    EXPECT_GE(fd1, 0);
    // A lock that is taken gives 0 and no descriptor, which is not an error. Each call opens the
    // file anew, so even a second call in the same process is shut out.
    EXPECT_EQ(VLIBCFileLockByFile("/tmp/test.lock", 1, &fd2), 0);
    EXPECT_EQ(fd2, -1);

    // flock(1) takes the same kind of lock; -n: exit 1 at once when it is held.
    const varo::test::ProgramRun other =
        varo::test::RunProgram({"flock", "-n", "-x", path("/tmp/test.lock"), "true"});
    EXPECT_EQ(other.status, 1) << "another process must find the lock taken: " << other.err;

    EXPECT_EQ(VLIBCFileUnlockByFile(fd1), 1);
    ASSERT_EQ(VLIBCFileLockByFile("/tmp/test.lock", 1, &fd2), 1);
    {
        // FileLock takes over a descriptor that is already locked and releases it when the block
        // ends. The next call, which tries only once, depends on that.
        varo::core::FileLock owner(fd2);
        EXPECT_TRUE(owner.held());
    }
    ASSERT_EQ(VLIBCFileLockByFile("/tmp/test.lock", 1, &fd1), 1) << "FileLock released it";
    EXPECT_EQ(VLIBCFileUnlockByFile(fd1), 1);
    EXPECT_EQ(VLIBCFileUnlockByFile(-1), -1);
    // A lock file that cannot be opened gives -1, unlike the 0 for a lock held by someone else.
    EXPECT_EQ(VLIBCFileLockByFile("/nodir/x.lock", 1, &fd1), -1);
}

TEST_F(CoreTest, LockWithRetriesWaitsForAHeldLockThenGivesUp) {
    using std::chrono::milliseconds;
    // Held until Unlock further down, so every try in the loop meets a taken lock. The two retry
    // modes must act alike there, since they differ only for tries that fail.
    varo::core::FileLock held = varo::core::LockWithRetries("/tmp/test.lock", 1, milliseconds(0));
    ASSERT_TRUE(held.held());

    for (auto retry :
         {varo::core::LockRetry::WhileHeld, varo::core::LockRetry::WhileHeldOrFailing}) {
        // Starts at a value the call should not leave behind, so the 0 expected below proves that
        // it was written.
        int error = -1;
        const auto start = std::chrono::steady_clock::now();
        varo::core::FileLock second =
            varo::core::LockWithRetries("/tmp/test.lock", 3, milliseconds(20), retry, &error);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(second.held());
        EXPECT_EQ(error, 0) << "every try found it held";
        // Three tries with 20 ms after each make 60 ms. Only a lower bound is checked, as a busy
        // machine can lengthen the wait but not shorten it.
        EXPECT_GE(waited, milliseconds(60)) << "a pause after every try, the last one too";
    }

    // Released by its holder while another waits: a later try takes it. flock locks belong
    // to the open file, so a thread of this process is another holder. The waiter's tries
    // outlast any delay of a loaded machine between its start and the release.
    std::thread waiter([&] {
        // 3000 tries with pauses of 10 ms last at least 30 seconds.
        varo::core::FileLock lock =
            varo::core::LockWithRetries("/tmp/test.lock", 3000, milliseconds(10));
        EXPECT_TRUE(lock.held());
    });
    // Gives the waiter time to meet the held lock at least once. The result does not hang on it: a
    // waiter that starts late simply gets the lock at its first try.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(held.Unlock(), 1);
    // The thread has to end before the test returns, and destroying a std::thread that was not
    // joined would end the program.
    waiter.join();
}

TEST_F(CoreTest, LockWithRetriesEndsAtAFailingTryUnlessToldToRetryIt) {
    using std::chrono::milliseconds;
    // Ending at the first try is told from a pause by a pause far longer than a loaded
    // machine takes for one try.
    const milliseconds longPause(2000);
    // Starts at 0 so that ENOENT can only come from the call. Retrying here would pause for 2
    // seconds after a try, well above what the check allows.
    int error = 0;
    auto start = std::chrono::steady_clock::now();
    varo::core::FileLock lock = varo::core::LockWithRetries(
        "/nodir/x.lock", 3, longPause, varo::core::LockRetry::WhileHeld, &error);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(error, ENOENT);
    EXPECT_LT(waited, longPause) << "the first failing try ends it";

    error = 0;
    start = std::chrono::steady_clock::now();
    // The same failure, but this mode goes on after it: three pauses of 20 ms make 60 ms, and the
    // error of the failing try is still reported at the end.
    varo::core::FileLock retried = varo::core::LockWithRetries(
        "/nodir/x.lock", 3, milliseconds(20), varo::core::LockRetry::WhileHeldOrFailing, &error);
    waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(retried.held());
    EXPECT_EQ(error, ENOENT);
    EXPECT_GE(waited, milliseconds(60)) << "every try was made";
}

// ---- processes -------------------------------------------------------------------------

TEST_F(CoreTest, ExecRunsWithoutShellAndMapsPaths) {
    // The script writes its arguments next to itself, found through $0, so the output lands under
    // the test root without the script knowing that root.
    writeFile("/etc/script", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args\"\nexit 3\n");
    ::chmod(path("/etc/script").c_str(), 0755);
    // The first nullptr ends the argument list, so "ignored" is not passed on. No shell reads the
    // arguments, so "$(touch /tmp/pwned)" arrives as plain text. The exit status 3 is returned as
    // it is.
    EXPECT_EQ(VLIBCExec("/etc/script", "a b", "$(touch /tmp/pwned)", nullptr, "ignored"), 3);
    EXPECT_EQ(readFile("/etc/args"), "a b $(touch /tmp/pwned)\n");
    EXPECT_FALSE(exists("/tmp/pwned"));

    // The argument "/etc/dhcpd" is mapped as well, not only the program's path; the directory must
    // appear under the test root.
    EXPECT_EQ(VLIBCExec("/bin/mkdir", "-p", "/etc/dhcpd", nullptr, nullptr), 0);
    EXPECT_TRUE(std::filesystem::is_directory(path("/etc/dhcpd")));

    // A program that cannot be started gives -1, which no exit status from 0 to 255 can be
    // mistaken for.
    EXPECT_EQ(VLIBCExec("/etc/no-such-program", nullptr, nullptr, nullptr, nullptr), -1);
    writeFile("/etc/kill-self", "#!/bin/sh\nkill -TERM $$\n");
    ::chmod(path("/etc/kill-self").c_str(), 0755);
    // Death by a signal is reported the way shells do it: 128 plus the signal number, so 143 for
    // SIGTERM.
    EXPECT_EQ(VLIBCExec("/etc/kill-self", nullptr, nullptr, nullptr, nullptr), 128 + SIGTERM);
}

// The host's serve mode blocks SIGTERM and SIGINT to take them with sigwait; a program it
// runs must not inherit that mask (bash, unlike dash, keeps what it inherits and hands it
// on to what it starts).
TEST_F(CoreTest, ExecStartsTheProgramWithNoSignalBlocked) {
    // $$ is the process id of bash itself, so the line shows the mask the script was started with,
    // read from outside by grep.
    writeFile("/etc/mask",
              "#!/bin/bash\ngrep SigBlk /proc/$$/status > \"$(dirname \"$0\")/blocked\"\n");
    ::chmod(path("/etc/mask").c_str(), 0755);
    sigset_t stop, before;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // A new process inherits the signal mask of the thread that starts it. Blocking both signals
    // here means they show up in the script unless VLIBCExec clears the mask.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &before), 0);
    const int status = VLIBCExec("/etc/mask", nullptr, nullptr, nullptr, nullptr);
    // The old mask comes back before any check that can leave the test, so a failure does not keep
    // the signals blocked for later tests.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_EQ(status, 0);
    const std::string line = readFile("/etc/blocked");  // "SigBlk:\t<hex mask>\n"
    ASSERT_EQ(line.rfind("SigBlk:\t", 0), 0u) << line;
    // "SigBlk:\t" is 8 characters long; the hexadecimal number follows, and stoull stops at the
    // line feed.
    const unsigned long long blocked = std::stoull(line.substr(8), nullptr, 16);
    // Signal n is bit n - 1 of the mask: SIGTERM (15) is 0x4000 and SIGINT (2) is 0x2. Only these
    // two are checked, as only they were blocked above.
    EXPECT_EQ(blocked & (1ull << (SIGTERM - 1)), 0u) << line;
    EXPECT_EQ(blocked & (1ull << (SIGINT - 1)), 0u) << line;
}

TEST_F(CoreTest, IsProcAliveSeesLiveProcessesByName) {
    // The process table is the whole machine's: a name of this test process's own keeps
    // another run of this test (another build's, at the same time) out of it.
    const std::string name = "vpa-" + std::to_string(getpid());
    const std::string exe = root.dir() + "/" + name;
    // A copy of sleep under the unique name makes the running process carry that name.
    std::filesystem::copy_file("/bin/sleep", exe);
    EXPECT_EQ(VLIBCIsProcAlive(name.c_str()), 0);
    varo::test::StartOptions options;
    options.program = exe;
    varo::test::StartedProgram child({name, "60"}, options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The child may not have reached its new program yet, so the name is polled. Both waits share
    // one deadline of 30 seconds, and the check after each loop turns a timeout into a failure.
    while (VLIBCIsProcAlive(name.c_str()) != 1 && std::chrono::steady_clock::now() < deadline)
        usleep(10000);
    EXPECT_EQ(VLIBCIsProcAlive(name.c_str()), 1);
    EXPECT_EQ(VLIBCIsProcAlive(name.substr(0, name.size() - 1).c_str()), 0)
        << "names compare whole";
    ASSERT_TRUE(child.Signal(SIGKILL));
    // Running() does not reap: the ended child stays a zombie until Wait.
    while (child.Running() && std::chrono::steady_clock::now() < deadline) usleep(10000);
    ASSERT_FALSE(child.Running());
    EXPECT_EQ(VLIBCIsProcAlive(name.c_str()), 0) << "a zombie does not count";
    // Wait collects the ended child, which removes the zombie; the status uses the same 128 plus
    // signal form, here 137.
    EXPECT_EQ(child.Wait().status, 128 + SIGKILL);
    EXPECT_EQ(VLIBCIsProcAlive(name.c_str()), 0);
}

// ---- strings and lists -----------------------------------------------------------------

std::vector<std::string> Items(const VLIBCSzList* l) {
    // Copies the items into strings, so the result stays valid when the list is filled again.
    return std::vector<std::string>(l->items, l->items + l->count);
}

TEST(SplitTest, SepKeepsEmptyItemsTokDropsThem) {
    // With "a,,b" the Sep form returns the empty item between the commas and the Tok form skips
    // it. Empty text gives one empty item with Sep and none with Tok. Each character of the
    // delimiters counts by itself, so "=," splits at either.
    struct Case {
        const char* name;
        const char* text;
        const char* delims;
        std::vector<std::string> sep;
        std::vector<std::string> tok;
    } cases[] = {
        {"plain", "a,b,c", ",", {"a", "b", "c"}, {"a", "b", "c"}},
        {"adjacent", "a,,b", ",", {"a", "", "b"}, {"a", "b"}},
        {"edges", ",a,", ",", {"", "a", ""}, {"a"}},
        {"empty text", "", ",", {""}, {}},
        {"two delimiters",
         "dhcp-host=aa,,[fd00::1],86400",
         "=,",
         {"dhcp-host", "aa", "", "[fd00::1]", "86400"},
         {"dhcp-host", "aa", "[fd00::1]", "86400"}},
        {"line feed stays in last item",
         "1 aa 1.2.3.4 h eth0\n",
         " ",
         {"1", "aa", "1.2.3.4", "h", "eth0\n"},
         {"1", "aa", "1.2.3.4", "h", "eth0\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        varo::core::SzListPtr owner(VLIBCSzListAlloc(512));
        // The split calls take the address of the list pointer, so they get a variable of their
        // own while the owner keeps the pointer to free.
        VLIBCSzList* list = owner.get();
        EXPECT_EQ(VLIBCStrSep(c.text, c.delims, &list), static_cast<int>(c.sep.size()));
        EXPECT_EQ(Items(list), c.sep);
        // The same list is filled a second time, so a call has to replace the former items rather
        // than add to them.
        EXPECT_EQ(VLIBCStrTok(c.text, c.delims, &list), static_cast<int>(c.tok.size()));
        EXPECT_EQ(Items(list), c.tok);
        // All rows fit into the 512 items allocated, so the list must still be the one that the
        // owner frees.
        EXPECT_EQ(list, owner.get());
    }
}

TEST(SplitTest, ListGrowsBeyondItsCapacityAndEmpties) {
    varo::core::SzListPtr owner(VLIBCSzListAlloc(2));
    VLIBCSzList* list = owner.get();
    std::string text;
    // Every number is followed by a blank, the last one too. Tok drops the empty item after it, so
    // 600 items come out; Sep would give 601.
    for (int i = 0; i < 600; ++i) text += std::to_string(i) + " ";
    ASSERT_EQ(VLIBCStrTok(text.c_str(), " ", &list), 600);
    EXPECT_STREQ(list->items[599], "599");
    VLIBCSzListRemoveAll(list);
    EXPECT_EQ(list->count, 0);
    // Null text is an error, unlike empty text, which gives an empty item with Sep.
    EXPECT_EQ(VLIBCStrSep(nullptr, " ", &list), -1);
}

TEST(TrimTest, TrimsBothEnds) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"  a b \n", "a b"}, {"\t\r\n", ""}, {"x", "x"}, {"", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Trimming works in place and needs a writable copy. The string's own size does not follow
        // the change, so the result is compared as a C string up to the new NUL.
        std::string s(c.in);
        VLIBCStrTrimSpace(s.data(), 0);
        EXPECT_STREQ(s.c_str(), c.out);
    }
}

TEST(SplitTest, LinesFieldsAndTrimOfViews) {
    using V = std::vector<std::string_view>;
    // Empty text has no lines but one empty field. A final line feed ends the last line and does
    // not start another, while a comma at the end does start one more field. Splitting leaves a
    // carriage return in the line; trimming removes it at the ends.
    struct Case {
        const char* name;
        std::string_view text;
        V lines;
        V fields;  // at ','
        std::string_view trimmed;
    } cases[] = {
        {"empty", "", {}, {""}, ""},
        {"one line feed", "\n", {""}, {"\n"}, ""},
        {"ended", "a,b\nc\n", {"a,b", "c"}, {"a", "b\nc\n"}, "a,b\nc"},
        {"unended last line", "a\nb", {"a", "b"}, {"a\nb"}, "a\nb"},
        {"empty lines kept", "a\n\n\nb\n", {"a", "", "", "b"}, {"a\n\n\nb\n"}, "a\n\n\nb"},
        {"carriage return stays", "a\r\nb\r", {"a\r", "b\r"}, {"a\r\nb\r"}, "a\r\nb"},
        {"empty fields kept", ",a,,b,", {",a,,b,"}, {"", "a", "", "b", ""}, ",a,,b,"},
        {"all white space", " \t\v\f\r", {" \t\v\f\r"}, {" \t\v\f\r"}, ""},
        {"inner blanks stay", "  a  b \t", {"  a  b \t"}, {"  a  b \t"}, "a  b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(varo::core::SplitLines(c.text), c.lines);
        EXPECT_EQ(varo::core::SplitFields(c.text, ','), c.fields);
        EXPECT_EQ(varo::core::TrimSpace(c.text), c.trimmed);
    }
}

// ---- validators ------------------------------------------------------------------------

TEST(ValidatorTest, HostnameIpv4Ipv6) {
    // Each text is tried with all three validators, and none is accepted by two of them. A name of
    // digits only, like "12345", is no host name, though "1a" is. An IPv4 part may not have a
    // leading zero, and an IPv6 address may not carry a zone such as "%eth0".
    struct Case {
        const char* text;
        int host, v4, v6;
    } cases[] = {
        {"laptop", 1, 0, 0},
        {"my-host.example.com", 1, 0, 0},
        {"a1", 1, 0, 0},
        {"1a", 1, 0, 0},
        {"-lead", 0, 0, 0},
        {"trail-", 0, 0, 0},
        {"under_score", 0, 0, 0},
        {"has space", 0, 0, 0},
        {"a..b", 0, 0, 0},
        {".a", 0, 0, 0},
        {"", 0, 0, 0},
        {"12345", 0, 0, 0},
        {"192.168.1.20", 0, 1, 0},
        {"192.168.1.256", 0, 0, 0},
        {"192.168.01.2", 0, 0, 0},
        {"1.2.3", 0, 0, 0},
        {"1.2.3.4 ", 0, 0, 0},
        {"fd00::20", 0, 0, 1},
        {"::", 0, 0, 1},
        {"::ffff:1.2.3.4", 0, 0, 1},
        {"fe80::1%eth0", 0, 0, 0},
        {"fd00:::1", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(BlVLIBIsHostname(c.text), c.host);
        EXPECT_EQ(BlVLIBIsIpAddr(c.text), c.v4);
        EXPECT_EQ(BlVLIBIsv6IpAddrValid(c.text), c.v6);
    }
    // 63 characters is the limit for one label, the part between dots; these two calls stand on
    // either side of it.
    EXPECT_EQ(BlVLIBIsHostname(std::string(63, 'a').c_str()), 1);
    EXPECT_EQ(BlVLIBIsHostname(std::string(64, 'a').c_str()), 0);
    // Three labels of 63, one of 61 and three dots make 253, the longest name allowed. Adding one
    // "d" gives 254 while the last label has only 62, so the refusal below can come only from the
    // total length.
    const std::string name253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(61, 'd');
    ASSERT_EQ(name253.size(), 253u);
    EXPECT_EQ(BlVLIBIsHostname(name253.c_str()), 1);
    EXPECT_EQ(BlVLIBIsHostname((name253 + "d").c_str()), 0);
}

}  // namespace
