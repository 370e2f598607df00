// Installing and packaging the build: `cmake --install` into a DESTDIR, another project
// finding the library with find_package and pkg-config, the Debian packages CPack makes
// (control fields, file lists, lintian, the unpacked program answering a call), and the
// systemd units (systemd-analyze verify and security). Label `package`: these run the
// build's install and CPack, so they take seconds and run in the default build only.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "fixture.h"
#include "package_build.h"

namespace {

namespace fs = std::filesystem;
using varo::test::BuildDir;
using varo::test::ProgramRun;
using varo::test::RunProgram;

constexpr char kCallApi[] = "VARO.Core.Network.DHCPServer";

// Every file and link below `dir`, relative, with "/" after directories left out; links
// as "name -> target".
std::set<std::string> Tree(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string rel = entry.path().lexically_relative(dir).string();
        if (entry.is_symlink()) {
            out.insert(rel + " -> " + fs::read_symlink(entry.path()).string());
        } else if (!entry.is_directory()) {
            out.insert(rel);
        }
    }
    return out;
}

// The package's units.
constexpr const char* kUnits[] = {"varo-dhcp.service", "varo-dnsmasq.service",
                                  "varo-webapi.service", "varo-dhcp-control.socket",
                                  "varo-dhcp-control@.service"};

// The files of the runtime component below the prefix, for a library folder `lib`; the
// page's files are taken from the source tree. The units are not below a /usr prefix.
std::set<std::string> RuntimeFiles(const std::string& lib) {
    std::set<std::string> files = {
        "bin/varo-webapi",
        "libexec/varo-dhcpserver/dhcp-apply",
        "libexec/varo-dhcpserver/dhcp-control",
        "libexec/varo-dhcpserver/dhcp-service",
        "libexec/varo-dhcpserver/install-root.sh",
        "libexec/varo-dhcpserver/lease-recorder",
        "libexec/varo-dhcpserver/lease-release",
        "libexec/varo-dhcpserver/rc.network",
        "libexec/varo-dhcpserver/rc.network-assemble.awk",
        "share/doc/varo-dhcpserver/changelog.gz",
        "share/doc/varo-dhcpserver/copyright",
        "share/lintian/overrides/varo-dhcpserver",
        "share/man/man1/varo-webapi.1.gz",
        "share/varo-webapi/monitoring/varo-dhcp.rules.test.yml",
        "share/varo-webapi/monitoring/varo-dhcp.rules.yml",
    };
    for (const char* name : {"varocore", "varonet", "webapi-host", "webapi-DHCPServer"}) {
        const std::string so = lib + "/lib" + name + ".so";
        files.insert(so + ".1 -> lib" + name + ".so.1.0.0");
        files.insert(so + ".1.0.0");
    }
    for (const std::string& name : varo::test::DirEntries(varo::test::SourceDir() + "/web"))
        files.insert("share/varo-webapi/web/" + name);
    return files;
}

std::set<std::string> DevelopmentFiles(const std::string& lib) {
    std::set<std::string> files = {
        "include/varo/core.h",
        "include/varo/export.h",
        "include/varo/net.h",
        "include/varo/webapi.h",
        "include/varo-dhcpserver/dhcp_base.h",
        "include/varo-dhcpserver/lease_policy.h",
        "include/varo-dhcpserver/varodhcp.h",
        lib + "/cmake/varo-dhcpserver/varo-dhcpserver-config.cmake",
        lib + "/cmake/varo-dhcpserver/varo-dhcpserver-config-version.cmake",
        lib + "/cmake/varo-dhcpserver/varo-dhcpserver-targets.cmake",
        lib + "/pkgconfig/varo-dhcpserver.pc",
        "share/doc/varo-dhcpserver-dev/changelog.gz",
        "share/doc/varo-dhcpserver-dev/copyright",
    };
    for (const char* name : {"varocore", "varonet", "webapi-host", "webapi-DHCPServer"})
        files.insert(lib + "/lib" + name + ".so -> lib" + name + ".so.1");
    return files;
}

// The files of `files` below "usr/", with the units and the settings file in the Debian
// places of a /usr install.
std::set<std::string> UsrTree(const std::set<std::string>& files, bool units) {
    std::set<std::string> out;
    for (const std::string& f : files) out.insert("usr/" + f);
    if (units) {
        for (const char* unit : kUnits) out.insert(std::string("lib/systemd/system/") + unit);
        out.insert("etc/default/varo-dhcpserver");
    }
    return out;
}

// Tree(dir) without the export file of the build type (varo-dhcpserver-targets-TYPE.cmake).
std::set<std::string> InstalledTree(const std::string& dir) {
    static const std::regex buildType("varo-dhcpserver-targets-[a-z]+\\.cmake$");
    std::set<std::string> out;
    for (const std::string& f : Tree(dir))
        if (!std::regex_search(f, buildType)) out.insert(f);
    return out;
}

// The unpacked or installed varo-webapi calling the installed module (by its SONAME: the
// runtime package has no link name). No LD_LIBRARY_PATH: the program finds its libraries
// from its own place (RUNPATH $ORIGIN/../lib), and the module its own.
ProgramRun CallInstalled(const std::string& prefixDir, const std::string& libDir,
                         const std::string& root) {
    return RunProgram({prefixDir + "/bin/varo-webapi", "call", "--root", root, "--module",
                       libDir + "/libwebapi-DHCPServer.so.1", kCallApi, "1", "get"});
}

// The run paths of an ELF file (RPATH or RUNPATH entries), as readelf shows them.
std::vector<std::string> RunPaths(const std::string& file) {
    const ProgramRun dyn = RunProgram({"readelf", "-d", file});
    std::vector<std::string> out;
    static const std::regex entry("\\((?:RUNPATH|RPATH)\\)[^\\[]*\\[([^\\]]*)\\]");
    for (auto it = std::sregex_iterator(dyn.out.begin(), dyn.out.end(), entry);
         it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

// The library folder below the prefix the build installs to (GNUInstallDirs' choice).
std::string LibDirName(const std::string& prefixDir) {
    for (const char* name : {"lib", "lib64"})
        if (fs::exists(prefixDir + "/" + name + "/libvarocore.so.1")) return name;
    for (const auto& entry : fs::directory_iterator(prefixDir + "/lib"))
        if (fs::exists(entry.path() / "libvarocore.so.1"))
            return "lib/" + entry.path().filename().string();
    return "";
}

// lintian on `debs`: no error, and no tag but the two known warnings (the libraries are not
// in packages of their own, lib*N; the .pc file is not in a multiarch folder). The output
// is printed for the record.
void ExpectOnlyKnownLintianTags(const std::vector<std::string>& debs) {
    ASSERT_TRUE(varo::test::OnPath("lintian")) << "lintian is not installed (scripts/deps.sh)";
    std::vector<std::string> argv = {"lintian", "--tag-display-limit", "0"};
    argv.insert(argv.end(), debs.begin(), debs.end());
    const ProgramRun run = RunProgram(argv, {}, std::nullopt, 120);
    static const std::regex known(
        "W: varo-dhcpserver: package-name-doesnt-match-sonames .*|"
        "W: varo-dhcpserver-dev: pkg-config-unavailable-for-cross-compilation .*");
    for (const std::string& line : varo::test::TextLines(run.out)) {
        EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
        EXPECT_TRUE(std::regex_match(line, known)) << "a new lintian tag: " << line;
    }
    EXPECT_NE(run.status, 2) << run.err;
    std::printf("lintian:\n%s", run.out.c_str());
}

class PackageTest : public varo::test::RootTest {
protected:
    std::string Temp(const std::string& name) const {
        const std::string dir = root.dir() + "/" + name;
        fs::create_directories(dir);
        return dir;
    }
};

// Installed under another prefix, the program runs on its own libraries (RUNPATH), finds the
// module and the page beside it, and the administrator's settings file is never written
// over by a later install.
TEST_F(PackageTest, RelocatedInstallRunsAndKeepsTheSettings) {
    const std::string prefix = Temp("opt/varo");
    auto install = [&] {
        return RunProgram(
            {"cmake", "--install", BuildDir(), "--prefix", prefix, "--component", "runtime"}, {},
            std::nullopt, 120);
    };
    ASSERT_EQ(install().status, 0);
    const ProgramRun call = RunProgram(
        {prefix + "/bin/varo-webapi", "call", "--root", root.dir(), kCallApi, "1", "get"},
        {"LD_LIBRARY_PATH"});
    EXPECT_EQ(call.status, 0) << call.err;
    EXPECT_EQ(call.out, "{\"success\":true,\"data\":{\"data\":[]}}\n");
    const std::string unit =
        varo::test::ReadRealFile(prefix + "/lib/systemd/system/varo-webapi.service");
    EXPECT_NE(unit.find("ExecStart=" + prefix + "/bin/varo-webapi serve "), std::string::npos);

    const std::string defaults = prefix + "/etc/default/varo-dhcpserver";
    std::string edited = varo::test::ReadRealFile(defaults);
    ASSERT_NE(edited.find("\nDNS_PORT=\n"), std::string::npos);
    edited.replace(edited.find("\nDNS_PORT=\n"), 11, "\nDNS_PORT=5353\n");
    std::ofstream(defaults) << edited;
    const ProgramRun again = install();
    ASSERT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("Kept (the administrator's): " + defaults), std::string::npos)
        << again.out;
    EXPECT_EQ(varo::test::ReadRealFile(defaults), edited);
}

// A build configured with another version (-DVARO_VERSION) and without the tests, which
// then needs no cpp-httplib: the program, the man page and the packages say that version,
// and the -dev package depends on the runtime package of the same version.
TEST_F(PackageTest, VersionSetAtConfigureTime) {
    std::string build, debs;
    ASSERT_EQ(varo::test::BuildUpgrade(build, debs), "");
    const std::string version = varo::test::kUpgradeVersion;
    EXPECT_EQ(RunProgram({build + "/bin/varo-webapi", "--version"}).out,
              "varo-webapi " + version + "\n");
    const ProgramRun man = RunProgram({"gzip", "-dc", build + "/docs/varo-webapi.1.gz"});
    EXPECT_NE(man.out.find("varo-webapi " + version), std::string::npos);
    EXPECT_EQ(varo::test::ReadRealFile(build + "/CMakeCache.txt").find("HTTPLIB"),
              std::string::npos)
        << "the library-only build looked for cpp-httplib";
    const std::string runtime = varo::test::DebFile(debs, "varo-dhcpserver", version);
    const std::string dev = varo::test::DebFile(debs, "varo-dhcpserver-dev", version);
    EXPECT_EQ(RunProgram({"dpkg-deb", "-f", runtime, "Version"}).out, version + "\n");
    EXPECT_NE(RunProgram({"dpkg-deb", "-f", dev, "Depends"})
                  .out.find("varo-dhcpserver (= " + version + ")"),
              std::string::npos);
    const std::string control = Temp("control");
    ASSERT_EQ(RunProgram({"dpkg-deb", "-e", runtime, control}).status, 0);
    EXPECT_NE(varo::test::ReadRealFile(control + "/shlibs")
                  .find("libwebapi-DHCPServer 1 varo-dhcpserver (>= " + version + ")\n"),
              std::string::npos);
    // The changelog's first entry is that version's.
    const std::string x = Temp("x");
    ASSERT_EQ(RunProgram({"dpkg-deb", "-x", runtime, x}).status, 0);
    const ProgramRun changelog =
        RunProgram({"gzip", "-dc", x + "/usr/share/doc/varo-dhcpserver/changelog.gz"});
    EXPECT_EQ(changelog.out.rfind("varo-dhcpserver (" + version + ") ", 0), 0u) << changelog.out;
    ExpectOnlyKnownLintianTags({runtime, dev});
}

TEST_F(PackageTest, InstallWithDestdirLaysOutBothComponents) {
    const std::string dest = Temp("dest");
    const ProgramRun install = RunProgram({"cmake", "--install", BuildDir(), "--prefix", "/usr"},
                                          {"DESTDIR=" + dest}, std::nullopt, 120);
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    const std::string lib = LibDirName(dest + "/usr");
    ASSERT_FALSE(lib.empty());
    std::set<std::string> expected = UsrTree(RuntimeFiles(lib), true);
    for (const std::string& f : UsrTree(DevelopmentFiles(lib), false)) expected.insert(f);
    EXPECT_EQ(InstalledTree(dest), expected);

    const std::string unit =
        varo::test::ReadRealFile(dest + "/lib/systemd/system/varo-webapi.service");
    EXPECT_NE(unit.find("ExecStart=/usr/bin/varo-webapi serve --root /var/lib/varo-dhcpserver "
                        "--module /usr/" +
                        lib + "/libwebapi-DHCPServer.so.1 "),
              std::string::npos)
        << unit;

    const ProgramRun call = CallInstalled(dest + "/usr", dest + "/usr/" + lib, root.dir());
    EXPECT_EQ(call.status, 0) << call.err;
    EXPECT_EQ(call.out, "{\"success\":true,\"data\":{\"data\":[]}}\n");

    // The man page is the program's --help: every option and the exit statuses.
    const ProgramRun man =
        RunProgram({"gzip", "-dc", dest + "/usr/share/man/man1/varo-webapi.1.gz"});
    ASSERT_EQ(man.status, 0);
    const ProgramRun help = RunProgram({varo::test::BuiltProgram("varo-webapi"), "--help"});
    const std::regex option("--([a-z][a-z-]+)");
    int options = 0;
    for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option);
         it != std::sregex_iterator(); ++it, ++options) {
        // In roff every '-' of an option is written "\-".
        std::string roff;
        for (char c : (*it)[0].str()) roff += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(man.out.find(roff), std::string::npos) << (*it)[0];
    }
    EXPECT_GE(options, 10);
    EXPECT_NE(man.out.find(".SS \"Exit status:\""), std::string::npos);
    EXPECT_NE(man.out.find(".SH ENVIRONMENT"), std::string::npos);
}

// Another project builds against the installed library: find_package gives the targets,
// pkg-config the flags, and the program runs on the installed libraries.
TEST_F(PackageTest, AnotherProjectFindsAndLinksTheInstalledLibrary) {
    const std::string prefix = Temp("prefix");
    ASSERT_EQ(
        RunProgram({"cmake", "--install", BuildDir(), "--prefix", prefix}, {}, std::nullopt, 120)
            .status,
        0);
    const std::string lib = LibDirName(prefix);
    ASSERT_FALSE(lib.empty());
    const std::string src = Temp("consumer"), build = Temp("consumer-build");
    std::ofstream(src + "/CMakeLists.txt") << R"(cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(varo-dhcpserver 1 REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE varo::webapi-DHCPServer)
)";
    std::ofstream(src + "/main.cpp") << R"(#include <dhcp_base.h>
#include <varodhcp.h>
#include <cstdio>
int main() {
    int rows = 0;
    for (const APITableEntry* row = GetAPITable(); row->api; ++row) ++rows;
    std::printf("%d rows, %d\n", rows, isSameApSubnet("192.168.1.5", "255.255.255.0"));
}
)";
    const ProgramRun configure = RunProgram(
        {"cmake", "-S", src, "-B", build, "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + prefix}, {},
        std::nullopt, 120);
    ASSERT_EQ(configure.status, 0) << configure.out << configure.err;
    const ProgramRun compile = RunProgram({"cmake", "--build", build}, {}, std::nullopt, 120);
    ASSERT_EQ(compile.status, 0) << compile.out << compile.err;
    const ProgramRun run =
        RunProgram({build + "/consumer"}, {"LD_LIBRARY_PATH=" + prefix + "/" + lib});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find(',')), "21 rows");

    // pkg-config: the flags name the installed folders, wherever the prefix is.
    const ProgramRun flags = RunProgram({"pkg-config", "--cflags", "--libs", "varo-dhcpserver"},
                                        {"PKG_CONFIG_PATH=" + prefix + "/" + lib + "/pkgconfig"});
    ASSERT_EQ(flags.status, 0) << flags.err;
    std::smatch include, libs;
    ASSERT_TRUE(std::regex_search(flags.out, include, std::regex("-I(\\S+/include) ")));
    EXPECT_TRUE(fs::exists(include[1].str() + "/varo-dhcpserver/varodhcp.h")) << flags.out;
    ASSERT_TRUE(std::regex_search(flags.out, libs, std::regex("-L(\\S+) ")));
    EXPECT_TRUE(fs::exists(libs[1].str() + "/libwebapi-DHCPServer.so")) << flags.out;
    EXPECT_NE(flags.out.find("-lwebapi-DHCPServer"), std::string::npos);
}

// The Debian packages CPack makes from this build: control fields, maintainer files, file
// lists, the unpacked program answering a call, and lintian.
class DebianPackageTest : public PackageTest {
protected:
    void SetUp() override {
        PackageTest::SetUp();
        out_ = Temp("debs");
        const ProgramRun made = RunProgram(
            {"cpack", "-G", "DEB", "--config", BuildDir() + "/CPackConfig.cmake", "-B", out_}, {},
            std::nullopt, 180);
        ASSERT_EQ(made.status, 0) << made.out << made.err;
    }
    std::string Deb(const std::string& package) const {
        return out_ + "/" + package + "_1.0.0_" + Arch() + ".deb";
    }
    static std::string Arch() {
        const ProgramRun run = RunProgram({"dpkg", "--print-architecture"});
        return varo::test::TextLines(run.out).empty() ? "" : varo::test::TextLines(run.out)[0];
    }
    static std::string Field(const std::string& deb, const std::string& field) {
        const ProgramRun run = RunProgram({"dpkg-deb", "-f", deb, field});
        return run.out.empty() ? run.out : run.out.substr(0, run.out.size() - 1);
    }

    std::string out_;
};

TEST_F(DebianPackageTest, FieldsFilesCallAndLintian) {
    const std::string runtime = Deb("varo-dhcpserver"), dev = Deb("varo-dhcpserver-dev");
    EXPECT_EQ(Field(runtime, "Package"), "varo-dhcpserver");
    EXPECT_EQ(Field(dev, "Package"), "varo-dhcpserver-dev");
    EXPECT_EQ(Field(runtime, "Version"), "1.0.0");
    EXPECT_EQ(Field(runtime, "Section"), "net");
    // Depends: the programs the service script runs, the registries the device facts read,
    // and what dpkg-shlibdeps found.
    const std::string depends = Field(runtime, "Depends");
    for (const char* needed :
         {"dnsmasq-base", "ieee-data", "libsqlite3", "libc6 (>=", "libjsoncpp", "libstdc++6"})
        EXPECT_NE(depends.find(needed), std::string::npos) << needed << " in " << depends;
    EXPECT_EQ(depends.find("varo-dhcpserver"), std::string::npos) << depends;
    EXPECT_NE(Field(dev, "Depends").find("varo-dhcpserver (= 1.0.0)"), std::string::npos);

    // The control archive: shlibs and the ldconfig trigger, no other maintainer script.
    const std::string control = Temp("control");
    ASSERT_EQ(RunProgram({"dpkg-deb", "-e", runtime, control}).status, 0);
    EXPECT_EQ(varo::test::DirEntries(control),
              (std::vector<std::string>{"conffiles", "control", "md5sums", "postinst", "postrm",
                                        "prerm", "shlibs", "triggers"}));
    EXPECT_EQ(varo::test::ReadRealFile(control + "/conffiles"), "/etc/default/varo-dhcpserver\n");
    EXPECT_EQ(varo::test::ReadRealFile(control + "/triggers"), "activate-noawait ldconfig\n");
    EXPECT_NE(varo::test::ReadRealFile(control + "/shlibs")
                  .find("libwebapi-DHCPServer 1 varo-dhcpserver (>= 1.0.0)\n"),
              std::string::npos);

    // The file lists, as dpkg-deb -x lays them out.
    const std::string x = Temp("x"), xdev = Temp("xdev");
    ASSERT_EQ(RunProgram({"dpkg-deb", "-x", runtime, x}).status, 0);
    ASSERT_EQ(RunProgram({"dpkg-deb", "-x", dev, xdev}).status, 0);
    const std::string lib = LibDirName(x + "/usr");
    ASSERT_FALSE(lib.empty());
    EXPECT_EQ(InstalledTree(x), UsrTree(RuntimeFiles(lib), true));
    EXPECT_EQ(InstalledTree(xdev), UsrTree(DevelopmentFiles(lib), false));

    // The unpacked program answers a call against a temporary root.
    const ProgramRun call = CallInstalled(x + "/usr", x + "/usr/" + lib, root.dir());
    EXPECT_EQ(call.status, 0) << call.err;
    EXPECT_EQ(call.out, "{\"success\":true,\"data\":{\"data\":[]}}\n");
    // The unpacked service programs work together: install-root.sh lays out a root (check
    // mode) with the script beside it, and a change through the unpacked program has the
    // script run the unpacked dhcp-apply and pass dnsmasq's check. The program finds the
    // module by itself: the runtime package has only its versioned name.
    const std::string libexec = x + "/usr/libexec/varo-dhcpserver", device = Temp("device");
    const ProgramRun laid = RunProgram(
        {libexec + "/install-root.sh", "--root", device, "--bin", libexec, "--mode", "check"});
    ASSERT_EQ(laid.status, 0) << laid.err;
    const ProgramRun set =
        RunProgram({x + "/usr/bin/varo-webapi", "call", "--root", device, kCallApi, "1", "set",
                    R"({"ifname": "eth0", "ipv4": {"enable": true, "begin": "192.168.1.10",
             "end": "192.168.1.99", "prefix": 24, "gateway": "192.168.1.1",
             "dns1": "192.168.1.1", "dns2": "", "domain": "lan", "lease": 86400,
             "use_host_dns": false}})"},
                   {"LD_LIBRARY_PATH=" + x + "/usr/" + lib});
    EXPECT_EQ(set.out, "{\"success\":true,\"data\":null}\n") << set.err;
    EXPECT_NE(
        varo::test::ReadRealFile(device + "/var/lib/varo-dhcp/dnsmasq.conf").find("dhcp-range="),
        std::string::npos);

    // Stripped, and run paths only relative to the file's own place, none into the build tree.
    EXPECT_EQ(RunPaths(x + "/usr/bin/varo-webapi"), std::vector<std::string>{"$ORIGIN/../lib"});
    EXPECT_EQ(RunPaths(x + "/usr/libexec/varo-dhcpserver/dhcp-apply"),
              std::vector<std::string>{"$ORIGIN/../../lib"});
    EXPECT_EQ(RunPaths(x + "/usr/" + lib + "/libwebapi-DHCPServer.so.1"),
              std::vector<std::string>{"$ORIGIN"});
    const ProgramRun sections = RunProgram({"readelf", "-S", x + "/usr/bin/varo-webapi"});
    EXPECT_EQ(sections.out.find(".debug_info"), std::string::npos);

    ExpectOnlyKnownLintianTags({Deb("varo-dhcpserver"), Deb("varo-dhcpserver-dev")});
}

// The units, installed under a prefix of the test so that every program they name exists:
// systemd-analyze verify finds no fault, and security rates the sandbox.
TEST_F(PackageTest, SystemdUnitsVerifyAndAreSandboxed) {
    ASSERT_TRUE(varo::test::OnPath("systemd-analyze"))
        << "systemd is not installed (scripts/deps.sh)";
    const std::string prefix = Temp("units");
    ASSERT_EQ(
        RunProgram({"cmake", "--install", BuildDir(), "--prefix", prefix, "--component", "runtime"},
                   {}, std::nullopt, 120)
            .status,
        0);
    const std::string units = prefix + "/lib/systemd/system";
    // Both units read the administrator's settings from the prefix; the DHCP unit hands each
    // of the service script's settings to install-root.sh at every start, so rewriting the
    // root's rc.network.conf keeps them.
    const std::string defaults = prefix + "/etc/default/varo-dhcpserver";
    ASSERT_TRUE(fs::exists(defaults));
    const std::string dhcpUnit = varo::test::ReadRealFile(units + "/varo-dhcp.service");
    const std::string apiUnit = varo::test::ReadRealFile(units + "/varo-webapi.service");
    EXPECT_NE(dhcpUnit.find("\nEnvironmentFile=-" + defaults + "\n"), std::string::npos);
    EXPECT_NE(apiUnit.find("\nEnvironmentFile=-" + defaults + "\n"), std::string::npos);
    std::smatch pre;
    ASSERT_TRUE(std::regex_search(dhcpUnit, pre, std::regex("\nExecStartPre=([^\n]*)")));
    int settings = 0;
    for (const std::string& line : varo::test::TextLines(varo::test::ReadRealFile(defaults))) {
        const size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        if (key == "WEBAPI_OPTIONS") {
            EXPECT_NE(apiUnit.find(" $WEBAPI_OPTIONS\n"), std::string::npos);
            continue;
        }
        ++settings;
        EXPECT_NE(pre[1].str().find(" \"${" + key + "}\""), std::string::npos) << key;
    }
    EXPECT_EQ(settings, 5);
    for (const std::string* unit : {&dhcpUnit, &apiUnit})
        EXPECT_NE(unit->find("\nStateDirectoryMode=0750\n"), std::string::npos);
    EXPECT_NE(dhcpUnit.find("\nUMask=0027\n"), std::string::npos);
    EXPECT_EQ(apiUnit.substr(apiUnit.rfind("\nUMask=")), "\nUMask=0077\n\n[Install]\nWantedBy=multi-user.target\n");
    EXPECT_NE(apiUnit.find(" --token-file /var/lib/varo-dhcpserver/webapi.token"),
              std::string::npos);
    for (const std::string* unit : {&dhcpUnit, &apiUnit})
        for (const char* line : {"\nUser=varo-webapi\n", "\nCapabilityBoundingSet=\n"})
            EXPECT_NE(unit->find(line), std::string::npos) << line;
    EXPECT_NE(apiUnit.find("\nMemoryMax=256M\n"), std::string::npos);
    const std::vector<std::string> env = {"SYSTEMD_LOG_LEVEL=notice",
                                          "MANPATH=" + prefix + "/share/man:"};
    // (A template is verified through its socket.)
    std::vector<std::string> verifyArgs = {"systemd-analyze", "verify"};
    for (const char* unit : kUnits)
        if (std::string(unit).find('@') == std::string::npos)
            verifyArgs.push_back(units + "/" + unit);
    const ProgramRun verify = RunProgram(verifyArgs, env);
    EXPECT_EQ(verify.status, 0);
    EXPECT_EQ(verify.out + verify.err, "");

    // Each service's exposure, and the bound that what it must do leaves: dnsmasq runs as
    // root until it drops to its user, with the capabilities of a DHCP server; the helper of
    // the API's requests is root with the release's network capabilities; the switch and
    // the API run as the API's user with none.
    const struct {
        const char* unit;
        double bound;
    } exposures[] = {{"varo-dhcp.service", 1.5},
                     {"varo-webapi.service", 1.5},
                     {"varo-dnsmasq.service", 2.9},
                     {"varo-dhcp-control@.service", 2.9}};
    for (const auto& [unit, bound] : exposures) {
        SCOPED_TRACE(unit);
        const ProgramRun security =
            RunProgram({"systemd-analyze", "security", "--offline=true", units + "/" + unit}, env);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            security.out, m, std::regex("Overall exposure level for \\S+: ([0-9.]+) (\\w+)")))
            << security.out << security.err;
        std::printf("systemd-analyze security %s: %s %s\n", unit, m[1].str().c_str(),
                    m[2].str().c_str());
        EXPECT_LE(std::stod(m[1]), bound) << security.out;
        // The options the sandbox promises, as systemd reads them.
        for (const char* line :
             {"✓ NoNewPrivileges=", "✓ ProtectHome=", "✓ PrivateTmp=", "✓ ProtectSystem=",
              "✓ CapabilityBoundingSet=~CAP_SYS_ADMIN", "✓ CapabilityBoundingSet=~CAP_SYS_PTRACE"})
            EXPECT_NE(security.out.find(line), std::string::npos) << line;
    }
}

}  // namespace
