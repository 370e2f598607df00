// The service script's assembly of a large fragment: `rc.network nat-restart-dhcp` in check
// mode on a root whose static placeholder holds N reservation lines, once with a stand-in
// for dnsmasq that accepts anything (the script's own work: dhcp-apply is absent, so this
// is the filter, the lease count and the writing of the assembled file) and once with the
// real `dnsmasq --test`; and the refusal of a fragment beyond the script's bound. "per_line"
// is the wall-clock time per fragment line.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "test_support.h"

namespace {

// A root whose static placeholder holds `lines` reservation lines, switched on.
void MakeRoot(const varo::test::TempRoot& root, int lines, bool realDnsmasq) {
    const std::string bin = root.dir() + "/bin";
    ::mkdir(bin.c_str(), 0755);
    std::vector<std::string> options = {"--mode", "check", "--dns-port", "0"};
    if (!realDnsmasq) options.insert(options.end(), {"--dnsmasq", "/bin/true"});
    const varo::test::ProgramRun install = varo::test::InstallRoot(root.dir(), bin, options);
    if (install.status != 0) std::fprintf(stderr, "install-root: %s\n", install.err.c_str());
    std::string fragment =
        "interface=static\n"
        "dhcp-range=set:static,127.0.0.1,127.0.0.1,255.255.255.0,86400\n";
    fragment.reserve(static_cast<size_t>(lines) * 48);
    char line[96];
    for (int i = 0; i < lines; ++i) {
        std::snprintf(line, sizeof line, "dhcp-host=02:00:%02x:%02x:%02x:%02x,10.%d.%d.%d,86400\n",
                      (i >> 24) & 0xff, (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff,
                      (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
        fragment += line;
    }
    root.WriteFile("/etc/dhcpd/dhcpd-static-static.conf", fragment);
    root.WriteFile("/etc/dhcpd/dhcpd-static-static.info", "enable=\"yes\"\n");
    root.WriteFile("/etc/dhcpd/dhcpd-eth0-eth00.conf",
                   "interface=eth0\ndhcp-range=set:eth00,10.0.0.1,10.0.0.9,600\n");
    root.WriteFile("/etc/dhcpd/dhcpd-eth0-eth00.info", "enable=\"yes\"\n");
    root.WriteFile("/etc/dhcpd/dhcpd.info", "enable=\"yes\"\n");
}

void Restart(benchmark::State& state, bool realDnsmasq, int expectedStatus = 0) {
    const varo::test::TempRoot root;
    const int lines = static_cast<int>(state.range(0));
    MakeRoot(root, lines, realDnsmasq);
    for (auto _ : state) {
        const varo::test::ProgramRun r = varo::test::RunProgram(
            {root.dir() + "/etc/rc.network", "nat-restart-dhcp"}, {}, std::nullopt, 600);
        if (r.status != expectedStatus)
            state.SkipWithError(("rc.network answered otherwise: " + r.err).c_str());
    }
    state.counters["per_line"] = benchmark::Counter(
        static_cast<double>(lines),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Assemble(benchmark::State& state) { Restart(state, false); }
void BM_AssembleAndCheck(benchmark::State& state) { Restart(state, true); }
// A fragment beyond the bound: refused when the line past it is read.
void BM_RefuseBeyondTheBound(benchmark::State& state) { Restart(state, false, 1); }

BENCHMARK(BM_Assemble)
    ->Arg(10000)
    ->Arg(40000)
    ->Arg(99000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssembleAndCheck)
    ->Arg(10000)
    ->Arg(40000)
    ->Arg(99000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefuseBeyondTheBound)->Arg(300000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
