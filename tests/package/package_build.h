// The Debian packages of the package tests: the ones of this build, and the ones of a build
// of the same sources configured with another version (the libraries, the programs and the
// packages alone: -DVARO_BUILD_TESTS=OFF -DVARO_BUILD_BENCHMARKS=OFF), which an upgrade
// installs over the first. Tests in several programs share that build: it lives in the build
// tree and is made under a lock, so the first test builds it and the others reuse it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fixture.h"

namespace varo::test {

inline constexpr char kUpgradeVersion[] = "1.0.1";

// The .deb file of `package` at `version` in `dir`.
inline std::string DebFile(const std::string& dir, const std::string& package,
                           const std::string& version) {
    const ProgramRun arch = RunProgram({"dpkg", "--print-architecture"});
    const std::vector<std::string> lines = TextLines(arch.out);
    return dir + "/" + package + "_" + version + "_" + (lines.empty() ? "" : lines[0]) + ".deb";
}

// CPack's Debian packages of the build in `buildDir`, made in `outDir`. Empty on success,
// else what failed.
inline std::string MakeDebs(const std::string& buildDir, const std::string& outDir) {
    const ProgramRun made = RunProgram(
        {"cpack", "-G", "DEB", "--config", buildDir + "/CPackConfig.cmake", "-B", outDir}, {},
        std::nullopt, 180);
    return made.status == 0 ? "" : "cpack: " + made.out + made.err;
}

// The build of this source tree at kUpgradeVersion, in BuildDir()/package-VERSION, and its
// packages in a folder of this process's own there (`debsDir`): a second caller
// configures, builds (nothing to do) and packs again, and must not rewrite the packages a
// first one is still reading. Folders of processes that have ended are removed. Empty on
// success, else what failed.
inline std::string BuildUpgrade(std::string& buildDir, std::string& debsDir) {
    buildDir = BuildDir() + "/package-" + kUpgradeVersion;
    debsDir = buildDir + "/debs-" + std::to_string(getpid());
    const std::string lockPath = BuildDir() + "/package-upgrade.lock";
    const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) return "cannot lock " + lockPath;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(buildDir, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("debs-", 0) != 0) continue;
        const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + 5));
        if (owner == getpid() || (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH))
            std::filesystem::remove_all(entry.path(), ignored);
    }
    std::string failure;
    const ProgramRun configure =
        RunProgram({"cmake", "-S", SourceDir(), "-B", buildDir, "-G", "Ninja",
                    std::string("-DVARO_VERSION=") + kUpgradeVersion, "-DVARO_BUILD_TESTS=OFF",
                    "-DVARO_BUILD_BENCHMARKS=OFF", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"},
                   {}, std::nullopt, 120);
    if (configure.status != 0) failure = "configure: " + configure.out + configure.err;
    if (failure.empty()) {
        const ProgramRun build =
            RunProgram({"cmake", "--build", buildDir, "-j6"}, {}, std::nullopt, 600);
        if (build.status != 0) failure = "build: " + build.out + build.err;
    }
    if (failure.empty()) failure = MakeDebs(buildDir, debsDir);
    close(lock);
    return failure;
}

}  // namespace varo::test
