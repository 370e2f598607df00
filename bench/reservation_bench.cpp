// Reservation costs: "set" of 500 IPv4 and 500 IPv6 reservations and "get" of the same
// file through the handlers, and StaticFileManager::Save / Load at several sizes, each
// beside one sequential write and read of the same bytes in the same run. The
// "per_record" counter is the wall-clock time per reservation.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dhcp_base.h"
#include "test_support.h"
#include "varodhcp.h"

namespace {

using varo::dhcp::StaticFileManager;
using varo::dhcp::StaticFileRecord;

// Save and Load take no path; this one is used to read back what Save wrote, for its size and its
// bytes.
constexpr char kStatic[] = "/etc/dhcpd/dhcpdStatic.ori";

std::vector<StaticFileRecord> MakeRecords(int count) {
    std::vector<StaticFileRecord> records;
    records.reserve(count);
    for (int i = 0; i < count; ++i) {
        char mac[32];
        snprintf(mac, sizeof(mac), "02:00:%02x:%02x:%02x:%02x", (i >> 24) & 0xff, (i >> 16) & 0xff,
                 (i >> 8) & 0xff, i & 0xff);
        if (i % 2 == 0) {
            records.emplace_back(mac,
                                 "10." + std::to_string((i >> 16) & 0xff) + "." +
                                     std::to_string((i >> 8) & 0xff) + "." +
                                     std::to_string(i & 0xff),
                                 "host" + std::to_string(i));
        } else {
            char ip[64];
            // Splits i into two 16-bit groups, so that counts above 65536 still give distinct
            // addresses: 70001 (0x11171) becomes fd00::1:1171.
            snprintf(ip, sizeof(ip), "fd00::%x:%x", (i >> 16) & 0xffff, i & 0xffff);
            records.emplace_back(std::string("00:01:00:01:") + mac, ip, "");
        }
    }
    return records;
}

// Builds the handler's parameters as text, the IPv4 entries first. One index runs through both
// families, so identifiers differ across them too; the MAC holds 16 bits of it, enough for 65536
// entries.
std::string ReservationRequest(int v4, int v6) {
    Json::Value data(Json::arrayValue);
    for (int i = 0; i < v4 + v6; ++i) {
        char mac[32];
        snprintf(mac, sizeof(mac), "02:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
        Json::Value e;
        if (i < v4) {
            e["mac"] = mac;
            e["ip"] = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
            e["hostname"] = "host" + std::to_string(i);
        } else {
            // An IPv6 entry is keyed by "clid" in place of "mac" and carries no host name.
            e["clid"] = std::string("00:01:00:01:") + mac;
            // The decimal digits are read as hexadecimal in an address, which still keeps them
            // distinct. Up to 9999 they fit one group; here they run from fd00::501 to fd00::1000.
            e["ip"] = "fd00::" + std::to_string(i + 1);
        }
        data.append(e);
    }
    Json::Value params;
    params["reservationData"] = data;
    return Json::FastWriter().write(params);
}

// Call it after the loop, when the iteration count is final. `records` is the number for one
// iteration, as the counter's flag multiplies it by the iterations: 1000 records in 5 ms give 5
// microseconds each.
void PerRecord(benchmark::State& state, int64_t records) {
    state.SetItemsProcessed(state.iterations() * records);
    state.counters["per_record"] = benchmark::Counter(
        static_cast<double>(records),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SetReservations(benchmark::State& state) {
    varo::test::TempRoot root;
    root.MkDir("/etc/dhcpd");
    // Built once, so making the text is not timed. Each round sends the same reservations: the
    // first finds no file, the later ones find the file of the round before.
    const std::string request = ReservationRequest(500, 500);
    for (auto _ : state) {
        const Json::Value answer = varo::test::CallHandler(&DHCPSetAddressReservation, request);
        if (!answer["success"].asBool()) state.SkipWithError("set failed");
    }
    PerRecord(state, 1000);
}
// Wall-clock time matters here, because waiting for the disk hardly shows in CPU time.
BENCHMARK(BM_SetReservations)->UseRealTime()->Unit(benchmark::kMillisecond);

// Both policies read the same file of 500 IPv4 and 500 IPv6 reservations. The cost is divided by
// all 1000 stored, whatever number the policy puts in its answer.
template <class Policy>
void BM_GetReservations(benchmark::State& state) {
    varo::test::TempRoot root;
    root.MkDir("/etc/dhcpd");
    varo::test::CallHandler(&DHCPSetAddressReservation, ReservationRequest(500, 500));
    for (auto _ : state) {
        const Json::Value answer =
            varo::test::CallHandler(&DHCPGetAddressReservation<Policy>, "{}");
        benchmark::DoNotOptimize(answer);
    }
    PerRecord(state, 1000);
}
BENCHMARK_TEMPLATE(BM_GetReservations, LeaseV4Only)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_GetReservations, LeaseV4V6)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state) {
    varo::test::TempRoot root;
    root.MkDir("/etc/dhcpd");
    // Made before the loop, so only Save is timed.
    const std::vector<StaticFileRecord> records = MakeRecords(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (!StaticFileManager::Save(records)) state.SkipWithError("save failed");
    }
    // Read after the loop, since the file exists only once a Save has run. It is a plain value,
    // not a rate.
    state.counters["file_bytes"] = static_cast<double>(root.ReadFile(kStatic)->size());
    PerRecord(state, state.range(0));
}
BENCHMARK(BM_Save)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime()->Unit(
    benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
    varo::test::TempRoot root;
    root.MkDir("/etc/dhcpd");
    StaticFileManager::Save(MakeRecords(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        // A new vector each round makes Load start from empty, and its allocation and release are
        // part of the time.
        std::vector<StaticFileRecord> loaded;
        if (!StaticFileManager::Load(loaded)) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded);
    }
    PerRecord(state, state.range(0));
}
BENCHMARK(BM_Load)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime()->Unit(
    benchmark::kMillisecond);

// The floor Save is held against: the same bytes written twice (the static-host file and
// its placeholder copy), each synced and renamed into place, and read once, with plain
// system calls.
void BM_SequentialWriteRead(benchmark::State& state) {
    varo::test::TempRoot root;
    root.MkDir("/etc/dhcpd");
    // Lets Save produce the content, so the floor moves exactly as many bytes as the real file
    // has.
    StaticFileManager::Save(MakeRecords(static_cast<int>(state.range(0))));
    const std::string content = *root.ReadFile(kStatic);
    const std::string dir = root.Path("/etc/dhcpd");
    std::string back(content.size(), '\0');
    for (auto _ : state) {
        for (const char* name : {"/a", "/b"}) {
            // Written under a temporary name and synced before the rename, so the final name only
            // ever gets complete content.
            const std::string tmp = dir + name + ".tmp";
            const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // A short write counts as a failure and is not continued, as the floor is meant to be
            // one call per file.
            if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
                state.SkipWithError("write failed");
            fsync(fd);
            close(fd);
            rename(tmp.c_str(), (dir + name).c_str());
        }
        // Only the first copy is read back, into a buffer allocated before the loop. The data was
        // just written, so it will usually come from the page cache and not from the disk.
        const int fd = open((dir + "/a").c_str(), O_RDONLY);
        if (read(fd, back.data(), back.size()) != static_cast<ssize_t>(back.size()))
            state.SkipWithError("read failed");
        close(fd);
    }
    PerRecord(state, state.range(0));
}
// The sizes are those of BM_Save and BM_Load, so the rows can be compared one to one.
BENCHMARK(BM_SequentialWriteRead)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
