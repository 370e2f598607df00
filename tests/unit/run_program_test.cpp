// The support library's program runner, on which every test of a built program relies: the
// environment changes it makes (a test that says "without VARO_SYSROOT" must really run
// without it), standard input and outputs, exit and signal statuses, and the timeout.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace varo::test {
namespace {

bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(RunProgramTest, ChangesTheInheritedEnvironment) {
    setenv("VARO_RUN_A", "inherited", 1);
    setenv("VARO_RUN_B", "inherited", 1);
    setenv("VARO_RUNX_C", "inherited", 1);
    struct Case {
        const char* name;
        std::vector<std::string> changes;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"nothing changed", {}, {"VARO_RUN_A=inherited", "VARO_RUNX_C=inherited"}, {}},
        {"replaced", {"VARO_RUN_A=new"}, {"VARO_RUN_A=new"}, {"VARO_RUN_A=inherited"}},
        {"taken out", {"VARO_RUN_A"}, {"VARO_RUN_B=inherited"}, {"VARO_RUN_A=inherited"}},
        {"taken out by prefix, then one set",
         {"VARO_RUN_*", "VARO_RUN_B=set"},
         {"VARO_RUN_B=set", "VARO_RUNX_C=inherited"},
         {"VARO_RUN_A=inherited", "VARO_RUN_B=inherited"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = RunProgram({"env"}, c.changes);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<std::string> lines = TextLines(run.out);
        for (const std::string& line : c.present) EXPECT_TRUE(Has(lines, line)) << line;
        for (const std::string& line : c.absent) EXPECT_FALSE(Has(lines, line)) << line;
        // A name is never given twice, or the child's getenv would pick one of them.
        size_t a = 0;
        for (const std::string& line : lines) a += line.rfind("VARO_RUN_A=", 0) == 0;
        EXPECT_LE(a, 1u);
    }
    unsetenv("VARO_RUN_A");
    unsetenv("VARO_RUN_B");
    unsetenv("VARO_RUNX_C");
}

TEST(RunProgramTest, InputOutputsAndStatus) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::optional<std::string> input;
        int status;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"input to output",
         {"cat"},
         std::string("a 'quoted' $line\n"),
         0,
         "a 'quoted' $line\n",
         ""},
        {"no input reads as empty", {"cat"}, std::nullopt, 0, "", ""},
        {"outputs apart, exit status",
         {"sh", "-c", "echo out; echo err >&2; exit 3"},
         std::nullopt,
         3,
         "out\n",
         "err\n"},
        {"arguments reach the program as they are",
         {"printf", "%s|", "two words", "*", "$HOME"},
         std::nullopt,
         0,
         "two words|*|$HOME|",
         ""},
        {"killed by a signal", {"sh", "-c", "kill -TERM $$"}, std::nullopt, 128 + 15, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = RunProgram(c.argv, {}, c.input);
        EXPECT_EQ(run.status, c.status);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
    const ProgramRun missing = RunProgram({"/nonexistent/program"});
    EXPECT_EQ(missing.status, -1);
    EXPECT_EQ(missing.err.rfind("cannot run /nonexistent/program: ", 0), 0u) << missing.err;
}

TEST(RunProgramTest, KillsAProgramThatOutlivesItsTimeout) {
    // 3 s: time for a loaded machine to start the shell and let it say so first.
    const ProgramRun run = RunProgram({"sh", "-c", "echo started; exec sleep 60"}, {}, {}, 3);
    EXPECT_TRUE(run.timedOut);
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.out, "started\n");
}

// What tests of daemons and process lookups rely on: the program file apart from the name it
// sees, its working directory, an input that never ends, output read while it runs, and
// signals that end it.
TEST(RunProgramTest, StartedProgramRunsAsToldAndIsControlled) {
    TempRoot dir;
    StartOptions named;
    named.program = "/bin/sh";
    named.dir = dir.dir();
    EXPECT_EQ(StartedProgram({"shown-name", "-c", "echo $0; pwd"}, named).Wait().out,
              "shown-name\n" + dir.dir() + "\n");

    StartOptions held;
    held.holdInput = true;
    StartedProgram reader({"sh", "-c", "echo waiting; read x; echo never"}, held);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (reader.OutSoFar().empty() && std::chrono::steady_clock::now() < deadline) usleep(10000);
    EXPECT_EQ(reader.OutSoFar(), "waiting\n");
    usleep(100000);
    EXPECT_TRUE(reader.Running()) << "the held input has not ended";
    const ProgramRun stopped = reader.Stop(SIGTERM);
    EXPECT_EQ(stopped.status, 128 + SIGTERM);
    EXPECT_EQ(stopped.out, "waiting\n");
    EXPECT_FALSE(reader.Running());
    EXPECT_FALSE(reader.Signal(SIGTERM)) << "nothing left to signal";

    StartedProgram stubborn({"sh", "-c", "trap '' TERM; echo up; exec sleep 60"});
    while (stubborn.OutSoFar().empty() && std::chrono::steady_clock::now() < deadline)
        usleep(10000);
    ASSERT_EQ(stubborn.OutSoFar(), "up\n") << "the trap is set before SIGTERM comes";
    const ProgramRun killed = stubborn.Stop(SIGTERM, 1);
    EXPECT_TRUE(killed.timedOut) << "SIGKILL after the grace";
    EXPECT_EQ(killed.status, -1);
}

// Tests look a started program up in /proc by its name or command line right away; the
// kernel gives a spawned child those of its new program only after posix_spawn has returned.
// Every start of a few hundred shows them at once.
TEST(RunProgramTest, AStartedProgramShowsItsOwnNameAndCommandLineAtOnce) {
    TempRoot dir;
    const std::string exe = dir.dir() + "/shown-name";
    std::filesystem::copy_file("/bin/sleep", exe);
    StartOptions options;
    options.program = exe;
    const std::string cmdline = std::string("shown-name") + '\0' + "30" + '\0';
    int wrong = 0;
    for (int i = 0; i < 300; ++i) {
        StartedProgram started({"shown-name", "30"}, options);
        const std::string proc = "/proc/" + std::to_string(started.pid());
        if (ReadRealFile(proc + "/comm") != "shown-name\n" ||
            ReadRealFile(proc + "/cmdline") != cmdline)
            ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "starts that showed another name or command line";
}

}  // namespace
}  // namespace varo::test
