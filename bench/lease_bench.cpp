// Lease costs at 1,000 / 10,000 / 100,000 leases with 500 reservations: "list" (version 2,
// "all", the handler called directly on a temporary root: lock, refresh, expiry pass,
// read) of an unchanged root and of one whose log must be rewritten, the expiry pass alone
// with a tenth of the records to prune and with none, and the removal pass
// of ten devices (the exported pass and the one pass of "delete_devices"); each beside one
// sequential read and write (with fsync) of the same bytes in the same run, and the
// refresh alone. The "per_lease" counter is the wall-clock
// time per lease. BM_ListPeakRss runs one list and the host's writing of its answer in a
// fresh process (this program started again with --list-once) and reports that process's
// peak resident memory; BM_Write* time the writing of a list's answer by JsonCpp's
// StreamWriter and by the host's writer. BM_AnswerTree is the floor of any list that must
// answer a Json::Value: the version-2 answer of N entries built through the real policy
// from texts prepared beforehand (no file, no lock) and torn down, with the bytes the
// tree holds per lease.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dhcp_base.h"
#include "lease_passes.h"
#include "test_support.h"
#include "varodhcp.h"

namespace {

constexpr char kLog[] = "/etc/dhcpd/dhcpd-leases.log";
constexpr char kDnsmasq[] = "/etc/dhcpd/dhcpd.conf.leases";
constexpr char kStatic[] = "/etc/dhcpd/dhcpdStatic.ori";
constexpr int kReservations = 500;
constexpr int kRemovedDevices = 10;

std::string Mac(int i) {
    char mac[18];
    snprintf(mac, sizeof(mac), "02:00:00:%02x:%02x:%02x", (i >> 16) & 0xff, (i >> 8) & 0xff,
             i & 0xff);
    return mac;
}

std::string Ip(int i) {
    return "10." + std::to_string((i >> 16) & 0xff) + "." + std::to_string((i >> 8) & 0xff) + "." +
           std::to_string(i & 0xff);
}

// A root with `leases` records in the log and in dnsmasq's lease file, the first
// kReservations of them reserved; every `expiredEvery`-th record ended two hours ago.
struct LeaseRoot {
    LeaseRoot(int leases, int expiredEvery) {
        root.MkDir("/etc/dhcpd");
        root.MkDir("/tmp");
        root.WriteFile("/etc/dhcpd/dhcpd.info", "enable=\"yes\"\n");
        const long now = time(nullptr);
        for (int i = 0; i < leases; ++i) {
            const bool expired = expiredEvery > 0 && i % expiredEvery == expiredEvery - 1;
            const std::string end = std::to_string(expired ? now - 7200 : now + 86400);
            const std::string host = "host" + std::to_string(i);
            log += end + " " + Mac(i) + " " + Ip(i) + " " + host + " eth0\n";
            dnsmasq += end + " " + Mac(i) + " " + Ip(i) + " " + host + " *\n";
        }
        std::string reservations;
        for (int i = 0; i < kReservations; ++i)
            reservations +=
                "dhcp-host=" + Mac(i) + ",host" + std::to_string(i) + "," + Ip(i) + ",86400\n";
        root.WriteFile(kStatic, reservations);
        Restore();
    }
    void Restore() const {
        root.WriteFile(kLog, log);
        root.WriteFile(kDnsmasq, dnsmasq);
    }
    varo::test::TempRoot root;
    std::string log;
    std::string dnsmasq;
};

void PerLease(benchmark::State& state) {
    state.counters["per_lease"] = benchmark::Counter(
        static_cast<double>(state.range(0)),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Bytes this process has handed to write(2) so far (/proc/self/io "wchar").
double WrittenBytes() {
    FILE* io = fopen("/proc/self/io", "r");
    if (io == nullptr) return 0;
    char line[128];
    double bytes = 0;
    while (fgets(line, sizeof(line), io))
        if (sscanf(line, "wchar: %lf", &bytes) == 1) break;
    fclose(io);
    return bytes;
}

// `written_B`: the bytes a run writes, counted from `since` (WrittenBytes before the loop).
void WrittenPerRun(benchmark::State& state, double since) {
    state.counters["written_B"] =
        benchmark::Counter(WrittenBytes() - since, benchmark::Counter::kAvgIterations);
}

void ListAll(benchmark::State& state, VARO::APIRequest& request) {
    VARO::APIResponse response;
    DHCPGetClientList<LeaseV4V6>(&request, &response);
    if (!response.IsSuccess()) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(response.GetData());
}

// The list of an unchanged root: a first list outside the timing writes the log in the
// refreshed order; the timed ones find it so.
void BM_ListAllV2(benchmark::State& state) {
    LeaseRoot fixture(static_cast<int>(state.range(0)), 0);
    VARO::APIRequest request("VARO.Core.Network.DHCPServer.ClientList", 2, "list",
                             varo::test::ParseJson(R"({"ifname":"all"})"));
    ListAll(state, request);
    const double written = WrittenBytes();
    for (auto _ : state) ListAll(state, request);
    WrittenPerRun(state, written);
    PerLease(state);
}

// The list when the log must be written: the fixture's log, restored before each run, is
// not in the refreshed order (10.0.0.10 sorts before 10.0.0.2), so each list rewrites it.
void BM_ListAllV2Rewrite(benchmark::State& state) {
    LeaseRoot fixture(static_cast<int>(state.range(0)), 0);
    VARO::APIRequest request("VARO.Core.Network.DHCPServer.ClientList", 2, "list",
                             varo::test::ParseJson(R"({"ifname":"all"})"));
    for (auto _ : state) {
        state.PauseTiming();
        fixture.Restore();
        state.ResumeTiming();
        ListAll(state, request);
    }
    PerLease(state);
}

// The texts of one client as the list hands them to the policy.
struct ClientTexts {
    std::string identifier, ip, hostname, expire, ifname;
};

// Bytes in use by the allocator (heap chunks and mapped blocks).
size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The answer of `clients`: {"clientList": LeaseV4V6's entries}, as List builds it.
Json::Value AnswerOf(const std::vector<ClientTexts>& clients) {
    LeaseV4V6 policy;
    for (const ClientTexts& c : clients) policy(c.identifier, c.ip, c.hostname, c.expire, c.ifname);
    Json::Value answer(Json::objectValue);
    answer["clientList"] = std::move(policy).TakeResult();
    return answer;
}

// The answer alone, of N clients (the fixture's, the reserved ones "unlimited"), built and
// torn down. `tree_B` is the bytes the built answer holds per lease: the allocator's bytes
// in use (chunk overhead included) with the answer built against before, taken outside the
// timing (mallinfo2 walks every free chunk).
void BM_AnswerTree(benchmark::State& state) {
    const int leases = static_cast<int>(state.range(0));
    std::vector<ClientTexts> clients;
    clients.reserve(static_cast<size_t>(leases));
    for (int i = 0; i < leases; ++i)
        clients.push_back({Mac(i), Ip(i), "host" + std::to_string(i),
                           i < kReservations ? "unlimited" : "0,23,59", "eth0"});
    const size_t before = HeapInUse();
    double treeBytes = 0;
    {
        const Json::Value answer = AnswerOf(clients);
        treeBytes = static_cast<double>(HeapInUse() - before);
    }
    for (auto _ : state) benchmark::DoNotOptimize(AnswerOf(clients));
    state.counters["tree_B"] = treeBytes / leases;
    PerLease(state);
}

// The refresh alone: every record's end time taken from dnsmasq's lease file (a first
// refresh outside the timing writes the log in its order; the timed ones change nothing).
void BM_Refresh(benchmark::State& state) {
    LeaseRoot fixture(static_cast<int>(state.range(0)), 0);
    if (VARODHCPUpdateLease() != 0) state.SkipWithError("refresh failed");
    const double written = WrittenBytes();
    for (auto _ : state)
        if (VARODHCPUpdateLease() != 0) state.SkipWithError("refresh failed");
    WrittenPerRun(state, written);
    PerLease(state);
}

void BM_PruneExpired(benchmark::State& state) {
    LeaseRoot fixture(static_cast<int>(state.range(0)), 10);
    for (auto _ : state) {
        state.PauseTiming();
        fixture.Restore();
        state.ResumeTiming();
        if (VARODHCPRemoveExpiredLease() != 0) state.SkipWithError("pruning failed");
    }
    PerLease(state);
}

// The expiry pass on a log with nothing to prune: it reads the log and writes nothing.
void BM_PruneNothing(benchmark::State& state) {
    LeaseRoot fixture(static_cast<int>(state.range(0)), 0);
    const double written = WrittenBytes();
    for (auto _ : state)
        if (VARODHCPRemoveExpiredLease() != 0) state.SkipWithError("pruning failed");
    WrittenPerRun(state, written);
    PerLease(state);
}

void BM_RemoveDevices(benchmark::State& state) {
    const int leases = static_cast<int>(state.range(0));
    LeaseRoot fixture(leases, 0);
    std::set<std::string> devices;
    for (int i = 0; i < kRemovedDevices; ++i) devices.insert(Mac(leases / kRemovedDevices * i));
    for (auto _ : state) {
        state.PauseTiming();
        fixture.Restore();
        state.ResumeTiming();
        if (DHCPRemoveLeaseByMacs(devices, "ipv4") != 0) state.SkipWithError("removal failed");
    }
    PerLease(state);
}

// Times the removal pass of "delete_devices" of `devices`, the files restored before each
// run outside the timing.
void TimeOnePassRemoval(benchmark::State& state, LeaseRoot& fixture,
                        const varo::dhcp::RemovedDevices& devices) {
    for (auto _ : state) {
        state.PauseTiming();
        fixture.Restore();
        state.ResumeTiming();
        if (varo::dhcp::RemoveDevices(devices) != 0) state.SkipWithError("removal failed");
    }
    PerLease(state);
}

// The removal pass of "delete_devices": ten devices ("ipv4") in one pass over both files.
void BM_RemoveDevicesOnePass(benchmark::State& state) {
    const int leases = static_cast<int>(state.range(0));
    LeaseRoot fixture(leases, 0);
    varo::dhcp::RemovedDevices devices;
    for (int i = 0; i < kRemovedDevices; ++i) devices.v4.insert(Mac(leases / kRemovedDevices * i));
    TimeOnePassRemoval(state, fixture, devices);
}

// "delete_devices" of a tenth of all devices at once: the one pass stays linear in the
// file size however many devices go (the exported pass scans dnsmasq's file once per
// removed record).
void BM_RemoveTenthOnePass(benchmark::State& state) {
    const int leases = static_cast<int>(state.range(0));
    LeaseRoot fixture(leases, 0);
    varo::dhcp::RemovedDevices devices;
    for (int i = 0; i < leases; i += 10) devices.v4.insert(Mac(i));
    TimeOnePassRemoval(state, fixture, devices);
}

// The floor: read the log's bytes once and write them once, as one rewrite would.
void BM_SequentialReadWrite(benchmark::State& state) {
    LeaseRoot fixture(static_cast<int>(state.range(0)), 0);
    const std::string from = fixture.root.Path(kLog);
    const std::string to = fixture.root.Path("/etc/dhcpd/copy");
    std::string buf(fixture.log.size(), '\0');
    for (auto _ : state) {
        const int in = open(from.c_str(), O_RDONLY);
        const ssize_t got = read(in, buf.data(), buf.size());
        close(in);
        const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const ssize_t put = write(out, buf.data(), static_cast<size_t>(got > 0 ? got : 0));
        fsync(out);
        close(out);
        if (got != static_cast<ssize_t>(buf.size()) || put != got)
            state.SkipWithError("short read or write");
    }
    PerLease(state);
}

// One list of every interface and the host's one-line answer, as `serve` answers it.
int ListOnce() {
    VARO::APIRequest request("VARO.Core.Network.DHCPServer.ClientList", 2, "list",
                             varo::test::ParseJson(R"({"ifname":"all"})"));
    VARO::APIResponse response;
    DHCPGetClientList<LeaseV4V6>(&request, &response);
    const std::string line = response.ToJsonLine();
    return response.IsSuccess() && !line.empty() ? 0 : 1;
}

// The peak resident memory of this process (VmHWM; wait4's maxrss would count the parent's
// memory, which an exec inherits as its high-water mark), in KiB, written to `out`.
int WritePeakKiB(const char* out) {
    FILE* status = fopen("/proc/self/status", "r");
    if (status == nullptr) return 1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof(line), status))
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    fclose(status);
    FILE* f = fopen(out, "w");
    if (f == nullptr || kib < 0) return 1;
    fprintf(f, "%ld\n", kib);
    return fclose(f) == 0 ? 0 : 1;
}

// Peak resident memory of a fresh process that does one list (or, with "idle", nothing),
// in MiB.
double ChildPeakMiB(const char* mode, benchmark::State& state) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        state.SkipWithError("no /proc/self/exe");
        return 0;
    }
    self[n] = '\0';
    char flag[] = "--list-once";
    std::string modeArg = mode;
    std::string out = std::string(getenv("VARO_SYSROOT")) + "/peak";
    char* argv[] = {self, flag, modeArg.data(), out.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) {
        state.SkipWithError("cannot start the list process");
        return 0;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        state.SkipWithError("list process failed");
        return 0;
    }
    FILE* f = fopen(out.c_str(), "r");
    long kib = 0;
    if (f == nullptr || fscanf(f, "%ld", &kib) != 1) state.SkipWithError("no peak memory");
    if (f) fclose(f);
    return static_cast<double>(kib) / 1024.0;
}

void BM_ListPeakRss(benchmark::State& state) {
    LeaseRoot fixture(static_cast<int>(state.range(0)), 0);
    double idle = 0, list = 0;
    for (auto _ : state) {
        idle = ChildPeakMiB("idle", state);
        list = ChildPeakMiB("list", state);
    }
    state.counters["idle_MiB"] = idle;
    state.counters["peak_MiB"] = list;
    state.counters["list_MiB"] = list - idle;
}

Json::Value ListAnswer(benchmark::State& state) {
    VARO::APIRequest request("VARO.Core.Network.DHCPServer.ClientList", 2, "list",
                             varo::test::ParseJson(R"({"ifname":"all"})"));
    VARO::APIResponse response;
    DHCPGetClientList<LeaseV4V6>(&request, &response);
    if (!response.IsSuccess()) state.SkipWithError("list failed");
    return response.GetData();
}

void BM_WriteJsonCpp(benchmark::State& state) {
    LeaseRoot fixture(static_cast<int>(state.range(0)), 0);
    const Json::Value answer = ListAnswer(state);
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    for (auto _ : state) benchmark::DoNotOptimize(Json::writeString(builder, answer));
    PerLease(state);
}

void BM_WriteHost(benchmark::State& state) {
    LeaseRoot fixture(static_cast<int>(state.range(0)), 0);
    const Json::Value answer = ListAnswer(state);
    for (auto _ : state) benchmark::DoNotOptimize(VARO::ToCompactJson(answer));
    PerLease(state);
}

}  // namespace

// Wall-clock time throughout: the counters are time per lease as a caller waits for it.
#define LEASE_SIZES(bm) \
    BENCHMARK(bm)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()
LEASE_SIZES(BM_ListAllV2);
LEASE_SIZES(BM_ListAllV2Rewrite);
LEASE_SIZES(BM_Refresh);
LEASE_SIZES(BM_PruneExpired);
LEASE_SIZES(BM_PruneNothing);
LEASE_SIZES(BM_RemoveDevices);
LEASE_SIZES(BM_RemoveDevicesOnePass);
LEASE_SIZES(BM_RemoveTenthOnePass);
LEASE_SIZES(BM_SequentialReadWrite);
LEASE_SIZES(BM_WriteJsonCpp);
LEASE_SIZES(BM_WriteHost);
LEASE_SIZES(BM_AnswerTree);
BENCHMARK(BM_ListPeakRss)->Arg(1000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The child of BM_ListPeakRss: the root is the parent's ($VARO_SYSROOT is inherited).
    if (argc == 4 && strcmp(argv[1], "--list-once") == 0) {
        if (strcmp(argv[2], "list") == 0 && ListOnce() != 0) return 1;
        return WritePeakKiB(argv[3]);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
