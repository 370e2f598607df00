// The exported header as its callers compile it, with the warning flags of this project's
// build: it stays valid C (C11) as well as C++, and a caller that ignores the result of
// the service restart does not compile, in either language.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using varo::test::ProgramRun;
using varo::test::RunProgram;

class VarodhcpHeaderTest : public varo::test::RootTest {
protected:
    // Compiles `code` as a file named `name` with the project's warning flags.
    ProgramRun Compile(const std::string& compiler, const std::string& standard,
                       const std::string& name, const std::string& code) {
        const std::string file = root.dir() + "/" + name;
        std::ofstream(file) << "#include <varodhcp.h>\n" << code;
        // ISO C11 strictly: a C caller may build with any conforming compiler.
        std::vector<std::string> argv = {compiler, standard};
        if (standard == "-std=c11") argv.push_back("-pedantic-errors");
        std::istringstream flags(VARO_TEST_WARNING_FLAGS);
        for (std::string flag; flags >> flag;) argv.push_back(flag);
        for (const char* dir : {"/dhcp/include", "/platform/include"})
            argv.push_back("-I" + varo::test::SourceDir() + dir);
        argv.insert(argv.end(), {"-c", "-o", root.dir() + "/out.o", file});
        return RunProgram(argv);
    }
};

TEST_F(VarodhcpHeaderTest, AnIgnoredRestartResultDoesNotCompile) {
    struct Case {
        const char* name;
        const char* compiler;
        const char* standard;
        const char* file;
        const char* code;
        bool compiles;
    };
    const Case cases[] = {
        {"C, result used", VARO_TEST_C_COMPILER, "-std=c11", "used.c",
         "int f(void) { DhcpServerConf c; (void)c; return restartDHCPServer(); }\n", true},
        {"C, result ignored", VARO_TEST_C_COMPILER, "-std=c11", "ignored.c",
         "void f(void) { restartDHCPServer(); }\n", false},
        {"C++, result used", VARO_TEST_CXX_COMPILER, "-std=c++17", "used.cpp",
         "int f() { return restartDHCPServer(); }\n", true},
        {"C++, result ignored", VARO_TEST_CXX_COMPILER, "-std=c++17", "ignored.cpp",
         "void f() { restartDHCPServer(); }\n", false},
        {"C++, result dropped on purpose", VARO_TEST_CXX_COMPILER, "-std=c++17", "dropped.cpp",
         "void f() { static_cast<void>(restartDHCPServer()); }\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = Compile(c.compiler, c.standard, c.file, c.code);
        if (c.compiles) {
            EXPECT_EQ(run.status, 0) << run.err;
        } else {
            EXPECT_NE(run.status, 0);
            EXPECT_NE(run.err.find("restartDHCPServer"), std::string::npos) << run.err;
        }
    }
}

}  // namespace
