// Entity tags, If-Match and the per-API locks of `serve` (see conditional_writes.h).
#include "conditional_writes.h"

#include <cstdint>

#include "api_params.h"
#include "module.h"

namespace varo::host {

namespace {

constexpr std::string_view kTaggedApis[] = {api::kServer, api::kReservation, api::kWpad};
// The tagged API whose state is kept per interface: its "get" and "set" name it by "ifname".
constexpr std::string_view kPerInterfaceApi = api::kWpad;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// A linear scan over three fixed names, comparing exactly and with case. Adding a name to
// kTaggedApis is enough to include it here, but an API that keeps one state per interface also has
// to be handled in StateParams.
bool HasStateTag(std::string_view api) {
    for (std::string_view tagged : kTaggedApis)
        if (api == tagged) return true;
    return false;
}

// The table ends at the first row whose api is null, and a null table yields null. Rows without a
// handler are passed over, so the result can be given to CallRow. Of two rows with the same
// version the earlier one stays, because only a higher version replaces it.
const APITableEntry* NewestGet(const APITableEntry* table, std::string_view api) {
    const APITableEntry* newest = nullptr;
    for (const APITableEntry* row = table; row && row->api; ++row) {
        if (api != row->api || std::string_view(row->method) != "get" || !row->handler) continue;
        if (!newest || row->version > newest->version) newest = row;
    }
    return newest;
}

std::string EntityTag(std::string_view answerLine) {
    uint64_t hash = 14695981039346656037ULL;
    for (const char c : answerLine) {
        // The cast keeps bytes above 0x7F from being sign-extended where char is signed, which
        // would flip the upper 56 bits of the hash as well.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    // Eighteen quotes, of which positions 0 and 17 remain. The digits fill 16 down to 1, lowest
    // four bits first, so leading zeros are kept and the tag's length is constant.
    std::string tag(18, '"');
    for (int i = 16; i >= 1; --i, hash >>= 4) tag[static_cast<size_t>(i)] = kHex[hash & 15];
    return tag;
}

Json::Value StateParams(std::string_view api, const Json::Value& params) {
    Json::Value state(Json::objectValue);
    if (api == kPerInterfaceApi && params.isObject() && params.isMember("ifname"))
        state["ifname"] = params["ifname"];
    return state;
}

std::string StateTag(const APITableEntry& newestGet, const Json::Value& stateParams) {
    return EntityTag(CallRow(newestGet, stateParams).ToJsonLine());
}

bool IfMatchHolds(std::string_view ifMatch, std::string_view current) {
    size_t i = 0;
    for (;;) {
        while (i < ifMatch.size() && (IsBlank(ifMatch[i]) || ifMatch[i] == ',')) ++i;
        // The list ran out without a match, which is also how an empty value or one of only blanks
        // and commas ends.
        if (i == ifMatch.size()) return false;
        if (ifMatch[i] == '*') return true;
        const bool weak = ifMatch.compare(i, 2, "W/") == 0;
        if (weak) i += 2;
        // Text that is not a quoted tag ends the search as a mismatch, though a match earlier in
        // the list has already returned true.
        if (i == ifMatch.size() || ifMatch[i] != '"') return false;
        const size_t close = ifMatch.find('"', i + 1);
        if (close == std::string_view::npos) return false;
        // Both sides include their quotes. With current "b", the value W/"b", "b" passes over the
        // weak tag, resumes after its closing quote and matches the second.
        if (!weak && ifMatch.substr(i, close + 1 - i) == current) return true;
        i = close + 1;
    }
}

// Rows that differ only in method or version share their API's lock. The map is filled here alone,
// so Of can search it from several threads without a lock of its own.
ApiLocks::ApiLocks(const APITableEntry* table) {
    for (const APITableEntry* row = table; row && row->api; ++row)
        if (locks_.find(row->api) == locks_.end())
            locks_.emplace(row->api, std::make_unique<std::shared_mutex>());
}

std::shared_mutex& ApiLocks::Of(std::string_view api) const {
    const auto it = locks_.find(api);
    return it == locks_.end() ? *other_ : *it->second;
}

}  // namespace varo::host
