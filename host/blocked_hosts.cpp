/*
 * Keeps the list of blocked devices in a dnsmasq fragment and holds no copy in memory, so the list
 * is read from the file again for each call. A change checks its input first, then takes the
 * mutex, reads the file, edits the list and hands it to Apply, which rewrites the file and
 * restarts the service. Parser and writer share the same prefix, suffix and note constants, so
 * what one writes the other reads back. Addresses are compared as plain strings, which works
 * because both the parser and the changes pass them through CanonicalMac.
 */
#include "blocked_hosts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "service_status.h"
#include "varo/core.h"

namespace varo::host {
namespace {

constexpr std::string_view kLinePrefix = "dhcp-host=";
constexpr std::string_view kLineSuffix = ",ignore";
constexpr std::string_view kNoteLead = "# blocked ";
// Counted in bytes, not characters; the refusal text in Block spells the number out and has to
// follow it.
constexpr size_t kMaxName = 64;

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<std::string> CanonicalMac(std::string_view text) {
    // Six pairs of digits and five separators make 17; the check also makes reading text[2] valid.
    if (text.size() != 17) return std::nullopt;
    std::string mac(text);
    const char separator = text[2];
    if (separator != ':' && separator != '-') return std::nullopt;
    for (size_t i = 0; i < mac.size(); ++i) {
        // Separators stand at 2, 5, 8, 11 and 14, and each must equal the first, so mixed styles
        // are refused: "02-00-00-AB-01-50" gives "02:00:00:ab:01:50", but "02-00:00-AB-01-50"
        // gives nullopt.
        if (i % 3 == 2) {
            if (mac[i] != separator) return std::nullopt;
            mac[i] = ':';
        } else {
            if (!IsHex(mac[i])) return std::nullopt;
            if (mac[i] >= 'A' && mac[i] <= 'F') mac[i] = static_cast<char>(mac[i] - 'A' + 'a');
        }
    }
    return mac;
}

std::vector<BlockedHost> ParseBlockedHosts(std::string_view text) {
    std::vector<BlockedHost> hosts;
    // Carries time and name from a note to the line right after it; any other line in between
    // clears it, so a note never attaches to a later device.
    BlockedHost note;
    for (const std::string_view raw : core::SplitLines(text)) {
        const std::string_view line = core::TrimSpace(raw);
        if (line.rfind(kNoteLead, 0) == 0) {
            std::string_view rest = line.substr(kNoteLead.size());
            const size_t space = rest.find(' ');
            const std::string_view number = rest.substr(0, space);
            note = BlockedHost();
            // At most 18 digits always fit in a long long, so std::stoll cannot throw; anything
            // else leaves the time at 0.
            if (!number.empty() && number.size() < 19 &&
                number.find_first_not_of("0123456789") == std::string_view::npos)
                note.since = std::stoll(std::string(number));
            // Only the first space separates, so "1767530000 living room tv" keeps the whole name.
            if (space != std::string_view::npos) note.name = std::string(rest.substr(space + 1));
            continue;
        }
        // The length test comes first: it keeps the suffix substr in range and stops prefix and
        // suffix from overlapping.
        if (line.size() > kLinePrefix.size() + kLineSuffix.size() &&
            line.rfind(kLinePrefix, 0) == 0 &&
            line.substr(line.size() - kLineSuffix.size()) == kLineSuffix) {
            const std::string_view mac = line.substr(
                kLinePrefix.size(), line.size() - kLinePrefix.size() - kLineSuffix.size());
            if (const std::optional<std::string> canonical = CanonicalMac(mac)) {
                note.mac = *canonical;
                hosts.push_back(note);
            }
        }
        note = BlockedHost();
    }
    return hosts;
}

std::string BlockedHostsText(const std::vector<BlockedHost>& hosts) {
    std::string text =
        "# Devices kept from getting any lease (varo-webapi): one dhcp-host line each.\n";
    for (const BlockedHost& host : hosts) {
        text += std::string(kNoteLead) + std::to_string(host.since);
        if (!host.name.empty()) text += " " + host.name;
        text += "\n" + std::string(kLinePrefix) + host.mac + std::string(kLineSuffix) + "\n";
    }
    return text;
}

Json::Value BlockedHostsJson(const std::vector<BlockedHost>& hosts) {
    Json::Value list(Json::arrayValue);
    for (const BlockedHost& host : hosts) {
        Json::Value entry;
        entry["mac"] = host.mac;
        entry["since"] = static_cast<Json::Int64>(host.since);
        entry["name"] = host.name;
        list.append(entry);
    }
    Json::Value data;
    data["blocked"] = list;
    return data;
}

// Takes no lock, because Block and Unblock call it while holding mutex_, and locking again would
// deadlock.
std::vector<BlockedHost> BlockedHosts::List() const {
    std::string text;
    if (!core::ReadFile(kBlockedHostsFile, text)) return {};
    return ParseBlockedHosts(text);
}

BlockChange BlockedHosts::Block(std::string_view mac, std::string_view name) {
    BlockChange change;
    const std::optional<std::string> canonical = CanonicalMac(mac);
    if (!canonical) {
        change.refusal = "not a MAC address: " + std::string(mac.substr(0, 64));
        return change;
    }
    const std::string_view trimmed = core::TrimSpace(name);
    // The name is written into a comment line, where a line feed would turn the rest of it into a
    // directive. The cast keeps bytes from 0x80 up, as in UTF-8 names, from counting as negative
    // and being refused.
    for (const char c : trimmed) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            change.refusal = "the name may not hold control characters or line breaks";
            return change;
        }
    }
    if (trimmed.size() > kMaxName) {
        change.refusal = "the name is longer than 64 bytes";
        return change;
    }
    // Held through the restart, so two changes cannot start from the same list and lose one of
    // them.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<BlockedHost> hosts = List();
    for (const BlockedHost& host : hosts) {
        // An existing block keeps its old time and name, and nothing is restarted.
        if (host.mac == *canonical) {
            change.ok = true;
            return change;
        }
    }
    hosts.push_back({*canonical, Now(), std::string(trimmed)});
    return Apply(hosts);
}

BlockChange BlockedHosts::Unblock(std::string_view mac) {
    BlockChange change;
    const std::optional<std::string> canonical = CanonicalMac(mac);
    if (!canonical) {
        change.refusal = "not a MAC address: " + std::string(mac.substr(0, 64));
        return change;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<BlockedHost> hosts = List();
    const size_t before = hosts.size();
    // Removes every entry with this address, so duplicate lines in the file go together.
    hosts.erase(std::remove_if(hosts.begin(), hosts.end(),
                               [&](const BlockedHost& h) { return h.mac == *canonical; }),
                hosts.end());
    if (hosts.size() == before) {
        change.ok = true;
        return change;
    }
    return Apply(hosts);
}

// The caller must hold mutex_. The backup is taken before the file is replaced, since it is what a
// failed restart puts back.
BlockChange BlockedHosts::Apply(const std::vector<BlockedHost>& hosts) {
    BlockChange change;
    core::FileBackup backup;
    if (!backup.Take(kBlockedHostsFile) ||
        !core::ReplaceFile(kBlockedHostsFile, BlockedHostsText(hosts))) {
        change.reason =
            std::string("cannot write ") + kBlockedHostsFile + ": " + std::strerror(errno);
        return change;
    }
    // A failed restart is run once more on the file put back; its first words are the reason.
    std::optional<ProgramRun> first;
    const int status = core::ApplyOrPutBack(
        [&first] {
            ProgramRun run = RunServiceRestart();
            if (!first) first = run;
            return run.status;
        },
        {&backup});
    change.ok = status == 0;
    change.changed = change.ok;
    if (!change.ok && first) change.reason = ScriptReason(*first);
    return change;
}

}  // namespace varo::host
