// dhcp_lease: pruning of the lease log. The exported passes make a temporary copy of the
// log, /etc/dhcpd/dhcpd-leases.log.tmp, walk its lines and choose the lines to delete:
// records whose lease ended an hour ago or earlier, and records of given devices together
// with their lines in dnsmasq's lease file (the expiry pass makes its copy only once it
// knows that something is to be deleted, so a pass that deletes nothing writes nothing to
// the device's disk). The in-memory passes of lease_passes.h do the same without the
// copy: the client list's expiry pass on the refreshed log, and the removal of both
// families of "delete_devices" in one read and one write of each file. Also the record
// reader of the removal pass. The record format is lease_records', the reservation test
// static_hosts'.
//
// Deletions follow the core library's line-removal rule (each one takes the first
// remaining line whose trimmed text equals the trimmed line given), so the files come out
// byte for byte as line-by-line removal would leave them; but each file is written once
// per pass: the log by an atomic replace; dnsmasq's lease file in place by the exported
// removal (dnsmasq keeps it open) and by an atomic replace in "delete_devices", so that a
// kill mid-write never leaves it torn; "delete_devices" runs its pass with dnsmasq stopped,
// since a running dnsmasq writes into the file it opened and would never see the new one.
// The passes take no lock; their callers hold the lease-log lock.
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <varo/core.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dhcp_log.h"
#include "lease_passes.h"
#include "lease_records.h"
#include "paths.h"
#include "static_hosts.h"
#include "varodhcp.h"

namespace {

constexpr char kLogUnit[] = "dhcp_lease";
constexpr int kListCapacity = 512;
// A record counts as expired for pruning an hour after its lease ended.
constexpr long kGraceSeconds = 3600;
// The line search hands back at most this much of a line; the search text is cut alike.
constexpr size_t kLineMax = VLIBC_TEXT_MAX - 1;

namespace paths = varo::dhcp::paths;
using varo::dhcp::kLeaseIfnameSize;
using varo::dhcp::kLeaseIpSize;
using varo::dhcp::kLeaseTextSize;

// A file's lines, deleted in memory by the rule of VLIBCFileRemoveLine and found by the
// rule of VLIBCFileGetLine, then written back whole in one go. The lines and the trim are
// the core library's (SplitLines, TrimSpace), so only the index is this class's own. The
// file is read on first use; one that cannot be read has no lines, so every deletion in it
// fails and every search finds nothing, as the line functions would answer.
class LineSet {
public:
    explicit LineSet(const char* path) : path_(path) {}
    // The lines of `content`, as if read from a file holding it.
    explicit LineSet(std::string content) : path_(nullptr), loaded_(true) {
        content_ = std::move(content);
        Split();
    }

    size_t size() {
        Load();
        return lines_.size();
    }
    std::string_view line(size_t i) const { return lines_[i]; }
    bool gone(size_t i) const { return gone_[i]; }

    // Deletes line `i`, which no other line equals once trimmed (so the line rule would
    // take it, and no index chain holds another line of its text).
    void DeleteOwn(size_t i) {
        gone_[i] = true;
        changed_ = true;
    }

    // Deletes line `i`, the first remaining line that holds a search text, as DeleteTrimmed
    // of that line (cut as the line search returns it) would. When the line is its own
    // trimmed text and short of the cut, it is that first trimmed-equal line itself: any
    // earlier one would hold the search text too.
    [[nodiscard]] bool DeleteFound(size_t i) {
        const std::string_view found = lines_[i].substr(0, kLineMax);
        if (indexed_ || found.size() != lines_[i].size() ||
            varo::core::TrimSpace(found).size() != found.size())
            return DeleteTrimmed(found);
        gone_[i] = true;
        changed_ = true;
        return true;
    }

    // Deletes the first remaining line whose trimmed text equals `line` trimmed.
    [[nodiscard]] bool DeleteTrimmed(std::string_view line) {
        Load();
        if (!indexed_) Index();
        const auto head = firstByText_.find(varo::core::TrimSpace(line));
        if (head == firstByText_.end() || head->second == kNone) return false;
        const size_t i = head->second;
        head->second = nextSameText_[i];
        gone_[i] = true;
        changed_ = true;
        return true;
    }

    // The first remaining line holding `text` (which holds no line feed), without its line
    // feed and cut as the line search returns it.
    std::optional<std::string> FindContaining(std::string_view text) {
        Load();
        for (size_t at = content_.find(text); at < content_.size();) {
            const size_t i = LineAt(at);
            if (!gone_[i]) return std::string(lines_[i].substr(0, kLineMax));
            at = content_.find(text, Offset(lines_[i]) + lines_[i].size() + 1);
        }
        return std::nullopt;
    }

    bool changed() const { return changed_; }
    // The file's bytes as read.
    const std::string& content() {
        Load();
        return content_;
    }

    // The lines not deleted, each with the line feed it had.
    std::string Remaining() const {
        std::string out;
        out.reserve(content_.size());
        for (size_t i = 0; i < lines_.size(); ++i) {
            if (gone_[i]) continue;
            out.append(lines_[i]);
            if (i + 1 < lines_.size() || lastHasNewline_) out.push_back('\n');
        }
        return out;
    }

private:
    static constexpr size_t kNone = static_cast<size_t>(-1);

    void Load() {
        if (loaded_) return;
        loaded_ = true;
        if (!varo::core::ReadFile(path_, content_)) content_.clear();
        Split();
    }

    void Split() {
        lines_ = varo::core::SplitLines(content_);
        gone_.assign(lines_.size(), false);
        lastHasNewline_ = !content_.empty() && content_.back() == '\n';
    }

    size_t Offset(std::string_view line) const {
        return static_cast<size_t>(line.data() - content_.data());
    }

    size_t LineAt(size_t offset) const {
        const auto after = std::upper_bound(
            lines_.begin(), lines_.end(), offset,
            [this](size_t off, std::string_view line) { return off < Offset(line); });
        return static_cast<size_t>(after - lines_.begin()) - 1;
    }

    // Chains the lines of equal trimmed text in file order, built on the first deletion.
    void Index() {
        indexed_ = true;
        nextSameText_.assign(lines_.size(), kNone);
        for (size_t i = lines_.size(); i-- > 0;) {
            if (gone_[i]) continue;
            const auto [head, inserted] =
                firstByText_.try_emplace(varo::core::TrimSpace(lines_[i]), i);
            if (!inserted) {
                nextSameText_[i] = head->second;
                head->second = i;
            }
        }
    }

    const char* path_;
    bool loaded_ = false;
    std::string content_;
    std::vector<std::string_view> lines_;
    std::vector<bool> gone_;
    bool lastHasNewline_ = false;
    bool indexed_ = false;
    bool changed_ = false;
    std::unordered_map<std::string_view, size_t> firstByText_;
    std::vector<size_t> nextSameText_;
};

// The line as the core's VLIBCStrTrimSpace leaves it: trimmed, and cut at a NUL byte,
// where that C-string function stops.
std::string TrimmedCopy(const std::string& line) {
    return std::string(varo::core::TrimSpace(std::string_view(line.c_str())));
}

long PlusGrace(long expiry) {
    return expiry > LONG_MAX - kGraceSeconds ? LONG_MAX : expiry + kGraceSeconds;
}

// DHCPExtractLeaseRecord after its pointer checks, splitting in `fields` (allocated when
// null), so a pass splits every record in one list.
int ExtractRecord(varo::core::SzListPtr& fields, char* szMac, char* szIP, char* hostname,
                  char* szExpireTime, char* ifname, const char* record) {
    if (!fields) fields.reset(VLIBCSzListAlloc(kListCapacity));
    if (!fields) {
        VARO_LOG_ERR("Failed to alloc memory.");
        return -1;
    }
    const int count = varo::dhcp::SplitAtBlanks(fields, record);
    if (count <= 0) return count;
    varo::dhcp::FillRecordFields(*fields, szMac, szIP, hostname, ifname);
    const time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        VARO_LOG_ERR("get current time fail");
        return -1;
    }
    varo::dhcp::FormatRemainingTime(szExpireTime, kLeaseTextSize,
                                    varo::dhcp::LeaseExpiry(varo::dhcp::ListItem(*fields, 0)), now);
    return 0;
}

// The run of three fields that dnsmasq's lease line of the family holds; false for a
// family that has none.
bool DnsmasqSearchText(const char* family, const char* identifier, const char* ip,
                       const char* hostname, std::string& text) {
    char buf[kLineMax + 1] = {};
    if (family && strcmp(family, "ipv4") == 0)
        snprintf(buf, sizeof(buf), "%s %s %s", identifier, ip, hostname);
    else if (family && strcmp(family, "ipv6") == 0)
        snprintf(buf, sizeof(buf), "%s %s %s", ip, hostname, identifier);
    else
        return false;
    text = buf;
    return true;
}

void RemoveTempCopy() {
    if (VLIBCFileExist(paths::kLeaseLogTmp) == 1) VLIBCSysUnlink(paths::kLeaseLogTmp);
}

// Reads the log for a pass; false (logged) when it cannot be read.
bool ReadLogForCopy(std::string& content) {
    if (varo::core::ReadFile(paths::kLeaseLog, content)) return true;
    VARO_LOG_ERR("Can not open DHCP lease file");
    return false;
}

// Writes `content`, the log as read, to its temporary copy.
bool WriteTempCopy(const std::string& content) {
    varo::core::FilePtr copy(VLIBCSysFopen(paths::kLeaseLogTmp, "w"));
    if (!copy) {
        VARO_LOG_ERR("Can not open temp DHCP lease file");
        return false;
    }
    const bool written = fwrite(content.data(), 1, content.size(), copy.get()) == content.size();
    if (!written || fclose(copy.release()) != 0) {
        VARO_LOG_ERR("Can not write temp DHCP lease file");
        return false;
    }
    return true;
}

varo::core::FilePtr OpenTempCopy() {
    std::string content;
    if (!ReadLogForCopy(content) || !WriteTempCopy(content)) {
        VARO_LOG_ERR("Generating temporary lease file failed");
        return nullptr;
    }
    varo::core::FilePtr copy(VLIBCSysFopen(paths::kLeaseLogTmp, "r"));
    if (!copy) VARO_LOG_ERR("Can not open original DHCP lease file");
    return copy;
}

// Which lines of `lines` no other line equals once trimmed: their deletion by the line
// rule takes the line itself. Found by sorting hashes, not by indexing every text.
std::vector<bool> WithoutTrimmedTwin(size_t count, LineSet& lines) {
    std::vector<std::pair<size_t, size_t>> hashes(count);
    for (size_t i = 0; i < count; ++i)
        hashes[i] = {std::hash<std::string_view>()(varo::core::TrimSpace(lines.line(i))), i};
    std::sort(hashes.begin(), hashes.end());
    std::vector<bool> alone(count, true);
    for (size_t k = 0; k + 1 < count; ++k)
        if (hashes[k].first == hashes[k + 1].first)
            alone[hashes[k].second] = alone[hashes[k + 1].second] = false;
    return alone;
}

int PruneExpired() {
    // The pass decides on the log as read; the temporary copy is made only when something
    // is to be deleted, so a pass that deletes nothing writes nothing (no copy either).
    std::string content;
    if (!ReadLogForCopy(content)) {
        VARO_LOG_ERR("Generating temporary lease file failed");
        return -1;
    }
    varo::dhcp::ReservedHosts reserved;
    reserved.Load(varo::dhcp::ReservedHosts::Missing::kCreate);
    LineSet log(std::move(content));
    const size_t count = log.size();
    const std::vector<bool> alone = WithoutTrimmedTwin(count, log);
    std::string firstDeleted;
    int result = 0;
    for (size_t i = 0; i < count; ++i) {
        const std::string_view line = log.line(i);
        const varo::dhcp::RecordView fields = varo::dhcp::SplitRecord(line);
        char identifier[kLeaseTextSize] = {};
        char ip[kLeaseIpSize] = {};
        char remaining[kLeaseTextSize] = {};
        varo::core::CopyBounded(identifier, sizeof(identifier), fields.Item(1));
        varo::core::CopyBounded(ip, sizeof(ip), fields.Item(2));
        const long expiry = PlusGrace(varo::dhcp::LeaseExpiryOf(fields.Item(0)));
        if (varo::dhcp::ExpireTimeText(remaining, expiry, identifier, ip, &reserved) != 0) {
            VARO_LOG_ERR("Calculating expired time failed.");
            continue;
        }
        if (strcmp(remaining, "expired") != 0) continue;
        const std::string trimmed(varo::core::TrimSpace(varo::dhcp::CText(line)));
        // A line that is its own trimmed text and has no twin is the line the rule deletes.
        if (alone[i] && trimmed.size() == line.size()) {
            log.DeleteOwn(i);
        } else if (!log.DeleteTrimmed(trimmed)) {
            VARO_LOG_ERR("Remove expired lease failed %s %s(%d)", trimmed.c_str(),
                         "VARODHCPRemoveExpiredLease", __LINE__);
            result = -1;
            break;
        }
        if (firstDeleted.empty()) firstDeleted = trimmed;
    }
    if (!log.changed()) return result;
    if (!WriteTempCopy(log.content())) {
        VARO_LOG_ERR("Generating temporary lease file failed");
        return -1;
    }
    if (!varo::core::ReplaceFile(paths::kLeaseLog, log.Remaining())) {
        VARO_LOG_ERR("Remove expired lease failed %s %s(%d)", firstDeleted.c_str(),
                     "VARODHCPRemoveExpiredLease", __LINE__);
        return -1;
    }
    return result;
}

int RemoveByIdentifiers(const std::set<std::string>& identifiers, const char* family) {
    varo::core::FilePtr copy = OpenTempCopy();
    if (!copy) return -1;
    LineSet log(paths::kLeaseLog);
    LineSet dnsmasq(paths::kDnsmasqLeases);
    varo::core::SzListPtr fields;
    std::string firstIdentifier;
    std::string firstLine;
    int result = 0;
    std::string line;
    while (varo::core::ReadLine(copy.get(), line)) {
        char identifier[kLeaseTextSize] = {};
        char ip[kLeaseIpSize] = {};
        char hostname[kLeaseTextSize] = {};
        char remaining[kLeaseTextSize] = {};
        char ifname[kLeaseIfnameSize] = {};
        if (ExtractRecord(fields, identifier, ip, hostname, remaining, ifname, line.c_str()) != 0) {
            VARO_LOG_ERR("Read client list failed.");
            result = -1;
            break;
        }
        if (identifiers.count(identifier) == 0) continue;
        const std::string trimmed = TrimmedCopy(line);
        if (!log.DeleteTrimmed(trimmed)) {
            VARO_LOG_ERR("Remove lease of a particular device[%s] failed %s", identifier,
                         trimmed.c_str());
            result = -1;
            break;
        }
        if (firstLine.empty()) {
            firstIdentifier = identifier;
            firstLine = trimmed;
        }
        std::string search;
        if (!DnsmasqSearchText(family, identifier, ip, hostname, search)) continue;
        std::optional<std::string> found = dnsmasq.FindContaining(search);
        // dnsmasq writes "*" for a client without host name where the log holds an empty
        // one; without this second look an IPv6 lease would stay, and the restart that
        // follows would hand it out and log it again.
        if (!found && hostname[0] == '\0' && DnsmasqSearchText(family, identifier, ip, "*", search))
            found = dnsmasq.FindContaining(search);
        if (found && !dnsmasq.DeleteTrimmed(*found))
            VARO_LOG_WARN("Failed to remove a particular interface leases from %s",
                          paths::kDnsmasqLeases);
    }
    if (result == 0 && ferror(copy.get())) {
        VARO_LOG_ERR("Read client list failed.");
        result = -1;
    }
    // The log first: when it cannot be written, dnsmasq's file is left alone too, so a
    // failed pass removes nothing.
    if (log.changed() && !varo::core::ReplaceFile(paths::kLeaseLog, log.Remaining())) {
        VARO_LOG_ERR("Remove lease of a particular device[%s] failed %s", firstIdentifier.c_str(),
                     firstLine.c_str());
        return -1;
    }
    if (dnsmasq.changed() &&
        !varo::core::RewriteFileInPlace(paths::kDnsmasqLeases, dnsmasq.Remaining()))
        VARO_LOG_WARN("Failed to remove a particular interface leases from %s",
                      paths::kDnsmasqLeases);
    return result;
}

// The search texts of one removed record in dnsmasq's lease file: the text of its family,
// and the "*" form for a record without host name.
struct DnsmasqSearch {
    std::string text;
    std::string starText;  // empty when there is none
};

// The first remaining line of `dnsmasq` holding `text`, among the lines `candidates` lists
// in file order; none when there is none.
std::optional<size_t> FirstHolding(LineSet& dnsmasq, const std::vector<size_t>& candidates,
                                   std::string_view text) {
    for (size_t i : candidates)
        if (!dnsmasq.gone(i) && dnsmasq.line(i).find(text) != std::string_view::npos) return i;
    return std::nullopt;
}

// The dnsmasq lines of many search texts in one walk over the file. A text "a b c" (a and
// c without blanks) can only occur in a line one of whose fields is b, between two
// blanks; so each line is tested only against the texts whose middle item is one of its
// fields. A text without two blanks (cut at the line limit) is searched the slow way.
class DnsmasqMatches {
public:
    explicit DnsmasqMatches(LineSet& dnsmasq) : dnsmasq_(dnsmasq) {}

    // Registers `text`; Find(text) afterwards lists its candidates.
    void Add(const std::string& text) {
        const size_t first = text.find(' ');
        const size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
        if (second == std::string::npos) return;  // searched the slow way
        byMiddle_[std::string_view(text).substr(first + 1, second - first - 1)];
    }

    // One walk over the file for every registered text.
    void Walk() {
        for (size_t i = 0; i < dnsmasq_.size(); ++i) {
            std::string_view rest = dnsmasq_.line(i);
            // Fields between two blanks: the first and the last field never qualify.
            size_t blank = rest.find(' ');
            while (blank != std::string_view::npos) {
                const size_t next = rest.find(' ', blank + 1);
                if (next == std::string_view::npos) break;
                const auto entry = byMiddle_.find(rest.substr(blank + 1, next - blank - 1));
                if (entry != byMiddle_.end() &&
                    (entry->second.empty() || entry->second.back() != i))
                    entry->second.push_back(i);
                blank = next;
            }
        }
    }

    // The first remaining line holding `text`.
    std::optional<size_t> Find(const std::string& text) {
        const size_t first = text.find(' ');
        const size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
        if (second == std::string::npos) return SlowFind(text);
        const auto entry =
            byMiddle_.find(std::string_view(text).substr(first + 1, second - first - 1));
        if (entry == byMiddle_.end()) return std::nullopt;
        return FirstHolding(dnsmasq_, entry->second, text);
    }

private:
    std::optional<size_t> SlowFind(std::string_view text) {
        for (size_t i = 0; i < dnsmasq_.size(); ++i)
            if (!dnsmasq_.gone(i) && dnsmasq_.line(i).find(text) != std::string_view::npos)
                return i;
        return std::nullopt;
    }

    LineSet& dnsmasq_;
    // Middle item -> the lines holding it as a field between blanks, in file order. The
    // keys view the texts, which the caller keeps.
    std::unordered_map<std::string_view, std::vector<size_t>> byMiddle_;
};

// Deletes the log's records of `identifiers` (one family) and collects the dnsmasq search
// texts of each, in the order of the log; the records found are added to `seen`. False
// (logged) when a record cannot be deleted.
bool RemoveFamilyRecords(LineSet& log, const std::set<std::string>& identifiers, const char* family,
                         std::vector<DnsmasqSearch>& searches, std::set<std::string>& seen,
                         std::string& firstIdentifier, std::string& firstLine) {
    const size_t lines = log.size();
    const std::unordered_set<std::string_view> wanted(identifiers.begin(), identifiers.end());
    std::vector<size_t> matched;
    for (size_t i = 0; i < lines; ++i) {
        if (log.gone(i)) continue;
        const varo::dhcp::ClientFields record =
            varo::dhcp::ClientFieldsOf(varo::dhcp::SplitRecord(log.line(i)));
        if (wanted.count(record.identifier) != 0) matched.push_back(i);
    }
    // Lines that another line equals once trimmed need the line rule; the others are
    // deleted as themselves. Only lines hashing like a matched one are compared.
    std::unordered_map<size_t, std::vector<size_t>> byHash;
    for (size_t i : matched)
        byHash[std::hash<std::string_view>()(varo::core::TrimSpace(log.line(i)))];
    if (!byHash.empty())
        for (size_t j = 0; j < lines; ++j) {
            if (log.gone(j)) continue;
            const auto entry =
                byHash.find(std::hash<std::string_view>()(varo::core::TrimSpace(log.line(j))));
            if (entry != byHash.end()) entry->second.push_back(j);
        }
    const auto hasTwin = [&](size_t i) {
        const std::string_view text = varo::core::TrimSpace(log.line(i));
        for (size_t j : byHash[std::hash<std::string_view>()(text)])
            if (j != i && varo::core::TrimSpace(log.line(j)) == text) return true;
        return false;
    };
    for (size_t i : matched) {
        const std::string line(log.line(i));
        const varo::dhcp::ClientFields record =
            varo::dhcp::ClientFieldsOf(varo::dhcp::SplitRecord(line));
        const std::string identifier(record.identifier);
        const std::string ip(record.ip);
        const std::string hostname(record.hostname);
        const std::string trimmed = TrimmedCopy(line);
        if (trimmed.size() == line.size() && !hasTwin(i)) {
            log.DeleteOwn(i);
        } else if (!log.DeleteTrimmed(trimmed)) {
            VARO_LOG_ERR("Remove lease of a particular device[%s] failed %s", identifier.c_str(),
                         trimmed.c_str());
            return false;
        }
        seen.insert(identifier);
        if (firstLine.empty()) {
            firstIdentifier = identifier;
            firstLine = trimmed;
        }
        DnsmasqSearch search;
        if (!DnsmasqSearchText(family, identifier.c_str(), ip.c_str(), hostname.c_str(),
                               search.text))
            continue;
        if (hostname.empty())
            static_cast<void>(
                DnsmasqSearchText(family, identifier.c_str(), ip.c_str(), "*", search.starText));
        searches.push_back(std::move(search));
    }
    return true;
}

// Deletes the dnsmasq line of each search, in order, as the removal pass of one family does.
void RemoveDnsmasqLines(LineSet& dnsmasq, DnsmasqMatches& matches,
                        const std::vector<DnsmasqSearch>& searches) {
    for (const DnsmasqSearch& search : searches) {
        std::optional<size_t> found = matches.Find(search.text);
        if (!found && !search.starText.empty()) found = matches.Find(search.starText);
        if (found && !dnsmasq.DeleteFound(*found))
            VARO_LOG_WARN("Failed to remove a particular interface leases from %s",
                          paths::kDnsmasqLeases);
    }
}

// Deletes every remaining dnsmasq lease of the devices in `v4` (its MAC address, the
// second field) and `v6` (its client identifier, the fifth).
void RemoveLeftLeases(LineSet& dnsmasq, const std::set<std::string>& v4,
                      const std::set<std::string>& v6) {
    if (v4.empty() && v6.empty()) return;
    for (size_t i = 0; i < dnsmasq.size(); ++i) {
        if (dnsmasq.gone(i) || dnsmasq.line(i).compare(0, 5, "duid ") == 0) continue;
        const varo::dhcp::RecordView fields = varo::dhcp::SplitRecord(dnsmasq.line(i));
        if (fields.count != 5) continue;
        if (v4.count(std::string(fields.Item(1))) != 0 ||
            v6.count(std::string(fields.Item(4))) != 0)
            static_cast<void>(dnsmasq.DeleteFound(i));
    }
}

std::set<std::string> Without(const std::set<std::string>& all, const std::set<std::string>& seen) {
    std::set<std::string> left;
    for (const std::string& id : all)
        if (seen.count(id) == 0) left.insert(id);
    return left;
}

}  // namespace

namespace varo::dhcp {

void LeaseLines::Split() {
    lines = core::SplitLines(content);
    gone.assign(lines.size(), false);
    changed = false;
}

std::string LeaseLines::Remaining() const {
    std::string out;
    out.reserve(content.size());
    const bool lastHasNewline = !content.empty() && content.back() == '\n';
    for (size_t i = 0; i < lines.size(); ++i) {
        if (gone[i]) continue;
        out.append(lines[i]);
        if (i + 1 < lines.size() || lastHasNewline) out.push_back('\n');
    }
    return out;
}

void PruneExpiredLines(LeaseLines& log, const ReservedHosts& reserved) {
    // The exported pass deletes the first remaining line trimmed-equal to an expired one.
    // In a refreshed log that is the expired line itself: its lines start with a number,
    // and two lines that are equal once trimmed share their first three fields (a line cut
    // at the limit shares its first 1021 characters with the shorter one, which holds its
    // whole address), so the same address, which a refreshed log holds once.
    for (size_t i = 0; i < log.lines.size(); ++i) {
        const RecordView fields = SplitRecord(log.lines[i]);
        char identifier[kLeaseTextSize];
        char ip[kLeaseIpSize];
        char remaining[kLeaseTextSize] = {};
        core::CopyBounded(identifier, sizeof(identifier), fields.Item(1));
        core::CopyBounded(ip, sizeof(ip), fields.Item(2));
        const long expiry = PlusGrace(LeaseExpiryOf(fields.Item(0)));
        if (ExpireTimeText(remaining, expiry, identifier, ip, &reserved) != 0) {
            VARO_LOG_ERR("Calculating expired time failed.");
            continue;
        }
        if (strcmp(remaining, "expired") != 0) continue;
        log.gone[i] = true;
        log.changed = true;
    }
}

int RemoveDevices(const RemovedDevices& devices, RemovalFiles files) {
    std::string content;
    if (!core::ReadFile(paths::kLeaseLog, content)) {
        VARO_LOG_ERR("Can not open DHCP lease file");
        VARO_LOG_ERR("Generating temporary lease file failed");
        return -1;
    }
    LineSet log(std::move(content));
    const bool withDnsmasq = files == RemovalFiles::kBoth;
    LineSet dnsmasq = withDnsmasq ? LineSet(paths::kDnsmasqLeases) : LineSet(std::string());
    DnsmasqMatches matches(dnsmasq);
    std::string firstIdentifier;
    std::string firstLine;
    // Each family as its own pass would: the IPv6 records are looked for in the log the
    // IPv4 pass left, and a failed IPv4 pass ends the removal.
    std::vector<DnsmasqSearch> v4Searches;
    std::vector<DnsmasqSearch> v6Searches;
    std::set<std::string> v4Seen;
    std::set<std::string> v6Seen;
    bool ok = devices.v4.empty() || RemoveFamilyRecords(log, devices.v4, "ipv4", v4Searches, v4Seen,
                                                        firstIdentifier, firstLine);
    if (ok && !devices.v6.empty())
        ok = RemoveFamilyRecords(log, devices.v6, "ipv6", v6Searches, v6Seen, firstIdentifier,
                                 firstLine);
    for (const auto* searches : {&v4Searches, &v6Searches})
        for (const DnsmasqSearch& search : *searches) {
            matches.Add(search.text);
            if (!search.starText.empty()) matches.Add(search.starText);
        }
    if (withDnsmasq && (!v4Searches.empty() || !v6Searches.empty())) {
        matches.Walk();
        RemoveDnsmasqLines(dnsmasq, matches, v4Searches);
        RemoveDnsmasqLines(dnsmasq, matches, v6Searches);
    }
    // What a removal killed after its log write left behind: leases of devices the log no
    // longer holds.
    if (ok && withDnsmasq)
        RemoveLeftLeases(dnsmasq, Without(devices.v4, v4Seen), Without(devices.v6, v6Seen));
    // The log first: when it cannot be written, dnsmasq's file is left alone too. The old
    // log is kept by a second name until dnsmasq's file is written: when that fails (a
    // full disk), the log is put back, so the removal is either done in both files or in
    // neither, and dnsmasq never hands out again a lease the log no longer shows.
    core::FileBackup logBefore;
    if (log.changed() && (!logBefore.Take(paths::kLeaseLog) ||
                          !core::ReplaceFile(paths::kLeaseLog, log.Remaining()))) {
        VARO_LOG_ERR("Remove lease of a particular device[%s] failed %s", firstIdentifier.c_str(),
                     firstLine.c_str());
        return -1;
    }
    // Replaced whole, never rewritten in place: a rewrite cut short would leave the new
    // lines followed by the old file's tail.
    if (dnsmasq.changed() && !core::ReplaceFile(paths::kDnsmasqLeases, dnsmasq.Remaining())) {
        VARO_LOG_WARN("Failed to remove a particular interface leases from %s",
                      paths::kDnsmasqLeases);
        static_cast<void>(logBefore.Restore());  // the failed write is the one reported
        return -1;
    }
    return ok ? 0 : -1;
}

}  // namespace varo::dhcp

namespace {}  // namespace

int DHCPExtractLeaseRecord(char* szMac, char* szIP, char* hostname, char* szExpireTime,
                           char* ifname, const char* record) {
    if (const char* missing = varo::dhcp::MissingRecordBuffer(szExpireTime, szMac, szIP)) {
        VARO_LOG_ERR("%s is null", missing);
        return -1;
    }
    varo::core::SzListPtr fields;
    return ExtractRecord(fields, szMac, szIP, hostname, szExpireTime, ifname, record);
}

int DHCPRemoveLeaseByMacs(const std::set<std::string>& identifiers, const char* family) {
    const int result = RemoveByIdentifiers(identifiers, family);
    RemoveTempCopy();
    return result;
}

extern "C" {

int VARODHCPRemoveExpiredLease(void) {
    const int result = PruneExpired();
    RemoveTempCopy();
    return result;
}

}  // extern "C"
