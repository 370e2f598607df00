// The host's device facts at 1,000 / 10,000 / 100,000 devices:
//   BM_FollowAppends   the lease follower taking appended records (the recorder's way), a
//                      batch of 100 per round: records per second it keeps up with;
//   BM_FollowRewrite   one round after the client list replaced a log of N records in which
//                      one lease changed: the work of a rewrite, and the one event it gives;
//   BM_StoreSize       the history store's bytes per device (two addresses each) and per
//                      day of one-minute pool samples of one interface and family;
//   BM_Devices         the /webapi/facts/devices answer of N leases (neighbour table read,
//                      manufacturer lookup, history join).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "device_facts.h"
#include "device_history.h"
#include "lease_events.h"
#include "lease_follower.h"
#include "test_support.h"

namespace {

using namespace varo::host;

// The path as it stands inside the temporary root; Path() turns it into a real one for the stream
// and the rename below. The follower is never handed it, so it has to match the log the follower
// looks for by itself.
constexpr char kLog[] = "/etc/dhcpd/dhcpd-leases.log";

// Spells the low 24 bits of i as the last three octets, so 1000 (0x3e8) gives 00:16:3e:00:03:e8.
// The text is always 17 characters, which with the terminator fills mac[18] exactly.
std::string Mac(int i) {
    char mac[18];
    snprintf(mac, sizeof(mac), "00:16:3e:%02x:%02x:%02x", (i >> 16) & 0xff, (i >> 8) & 0xff,
             i & 0xff);
    return mac;
}

std::string Ip(int i) {
    return "10." + std::to_string((i >> 16) & 0xff) + "." + std::to_string((i >> 8) & 0xff) + "." +
           std::to_string(i & 0xff);
}

std::string Record(int i, long expiry) {
    return std::to_string(expiry) + " " + Mac(i) + " " + Ip(i) + " host-" + std::to_string(i) +
           " eth0\n";
}

// A constant clock for the follower, 100,000,000 seconds before the earliest expiry written here,
// so no record is past its end by this clock, whatever the machine's time.
int64_t FixedNow() { return 1700000000; }

void BM_FollowAppends(benchmark::State& state) {
    varo::test::TempRoot root;
    root.MkDir("/etc/dhcpd");
    root.WriteFile(kLog, "");
    std::string error;
    auto history = DeviceHistory::Open(root.dir() + "/h.sqlite3", {}, error);
    LeaseEventLog events;
    LeaseFollower follower(events, history.get(), nullptr, FixedNow);
    // The first poll meets the empty log, so the follower's first look at the file stays outside
    // the timing.
    follower.Poll();
    const int devices = static_cast<int>(state.range(0));
    int next = 0;
    // Opened once in append mode, so the log grows in place and is never replaced, unlike in
    // BM_FollowRewrite.
    std::ofstream log(root.Path(kLog), std::ios::app | std::ios::binary);
    for (auto _ : state) {
        // Devices come round in turn: with 1000 of them the first ten batches bring new ones, and
        // from the eleventh on the same records repeat word for word.
        for (int i = 0; i < 100; ++i) log << Record(next++ % devices, 1800000000);
        // Without the flush, records could still sit in the stream's buffer when Poll reads the
        // file. The writing is part of the measured time.
        log.flush();
        benchmark::DoNotOptimize(follower.Poll());
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_FollowAppends)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_FollowRewrite(benchmark::State& state) {
    varo::test::TempRoot root;
    root.MkDir("/etc/dhcpd");
    const int n = static_cast<int>(state.range(0));
    std::string text;
    for (int i = 0; i < n; ++i) text += Record(i, 1800000000);
    root.WriteFile(kLog, text);
    LeaseEventLog events;
    // No history store is attached, so a round costs the follower's own work and no database
    // write.
    LeaseFollower follower(events, nullptr, nullptr, FixedNow);
    // Takes in the whole log first, so that each timed poll has a known state to compare the
    // rewritten file with.
    follower.Poll();
    // Starts one above the expiry of the other records and rises each round, so every rewrite
    // really changes the lease. It keeps ten digits, which the offset below needs.
    long expiry = 1800000001;
    for (auto _ : state) {
        state.PauseTiming();
        // One renewed lease, the rest as they were, written as the client list writes it.
        const std::string renewed = Record(n / 2, expiry++);
        // Steps back from the MAC to the start of its line: ten expiry digits and a space make 11.
        // For n = 1000 the line is that of device 500, 00:16:3e:00:01:f4.
        const size_t at = text.find(Mac(n / 2)) - 11;
        // The new record is as long as the old one, so the replacement overwrites exactly one line
        // and the file size stays the same.
        text.replace(at, renewed.size(), renewed);
        root.WriteFile("/etc/dhcpd/.rewrite", text);
        // Renaming within one directory swaps the complete new file in at once, so the log's name
        // never refers to a half-written one.
        rename(root.Path("/etc/dhcpd/.rewrite").c_str(), root.Path(kLog).c_str());
        state.ResumeTiming();
        benchmark::DoNotOptimize(follower.Poll());
    }
    // Leases handled per second, inverted to seconds per lease: 10 rounds of 1000 leases in 0.02 s
    // give 2 microseconds. Without UseRealTime the library divides by CPU time.
    state.counters["per_lease"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * n,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FollowRewrite)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Adds up the database and its write-ahead log, since recent writes may still be in the latter. A
// file that does not exist counts as zero.
off_t StoreBytes(const std::string& file) {
    off_t total = 0;
    for (const char* suffix : {"", "-wal"}) {
        struct stat st {};
        if (stat((file + suffix).c_str(), &st) == 0) total += st.st_size;
    }
    return total;
}

void BM_StoreSize(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    double perDevice = 0, perDay = 0;
    for (auto _ : state) {
        varo::test::TempRoot root;
        const std::string file = root.dir() + "/h.sqlite3";
        std::string error;
        {
            // The inner block ends the store's life before the files are measured, so what it
            // writes on closing is counted too.
            auto history = DeviceHistory::Open(file, {}, error);
            std::vector<LeaseSighting> sightings;
            for (int i = 0; i < n; ++i) {
                sightings.push_back({Mac(i), Ip(i), "host-" + std::to_string(i), "eth0", 1000 + i});
                sightings.push_back(
                    {Mac(i), Ip(i + n), "host-" + std::to_string(i), "eth0", 2000 + i});
            }
            if (!history->Record(sightings, {})) state.SkipWithError("record failed");
        }
        perDevice = static_cast<double>(StoreBytes(file)) / n;
        // The size with the devices already in it, subtracted below so that only the growth from
        // the samples is left.
        const off_t before = StoreBytes(file);
        {
            auto history = DeviceHistory::Open(file, {}, error);
            std::vector<PoolSample> samples;
            // 1440 minutes make one day, with samples 60 seconds apart. The varying count runs
            // from 0 to 199 and starts again, so neighbouring rows differ.
            for (int minute = 0; minute < 1440; ++minute)
                samples.push_back({"eth0", 4, 1700000000 + minute * 60,
                                   static_cast<uint64_t>(minute % 200), 200});
            if (!history->Record({}, samples)) state.SkipWithError("record failed");
        }
        perDay = static_cast<double>(StoreBytes(file) - before);
    }
    state.counters["bytes_per_device"] = perDevice;
    state.counters["bytes_per_day_of_samples"] = perDay;
}
// One iteration is enough, because the result is a size and not a time.
BENCHMARK(BM_StoreSize)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_Devices(benchmark::State& state) {
    varo::test::TempRoot root;
    root.MkDir("/etc/dhcpd");
    root.MkDir("/var/lib");
    const int n = static_cast<int>(state.range(0));
    std::string text;
    for (int i = 0; i < n; ++i) text += Record(i, 1800000000);
    root.WriteFile(kLog, text);
    DeviceFactsOptions options;
    options.historyPath = "/var/lib/h.sqlite3";
    std::string warning;
    // Built once before the loop, so its construction is not timed. The log does not change
    // between rounds, and whatever the object keeps from one answer serves the next.
    DeviceFacts facts(options, warning);
    for (auto _ : state) benchmark::DoNotOptimize(facts.DevicesJson());
    state.counters["per_lease"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * n,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Devices)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
