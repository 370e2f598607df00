// Conditional writes of `serve`, so that two administrators who each read, edit and save a
// whole record do not silently drop each other's work. The server configuration, the
// reservations and each interface's WPAD option are stored states that their "set" replaces:
// the "get" of any of them (every version) is answered with an ETag naming the state, the
// entity tag of what the API's newest "get" answers with the state's parameters ({} for the
// two lists, {"ifname": NAME} for the WPAD option of NAME), so all versions carry the same tag
// and the tag changes exactly when a "get" would answer differently. A write of such an API that carries
// If-Match is made only when the tag still names the stored state, checked and written
// under the API's lock (ApiLocks). Every write of every API takes its API's lock, so the
// writes of one API are made one after the other. Without If-Match a write is made as
// before. Relies on module.h for running the "get".
#pragma once

#include <json/value.h>
#include <varo/webapi.h>

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace varo::host {

// The error code and reason of the answer (412) when If-Match names a state that is no
// longer stored.
inline constexpr int kStaleCode = 4300;
inline constexpr char kStaleReason[] = "The stored data changed since it was read";

// True for the APIs whose "get" answers with an ETag and whose writes read If-Match.
[[nodiscard]] bool HasStateTag(std::string_view api);

// The row of the highest version of "get" of `api` in `table`, or null.
[[nodiscard]] const APITableEntry* NewestGet(const APITableEntry* table, std::string_view api);

// A strong entity tag of an answer line: its 64-bit FNV-1a hash as 16 hex digits, quoted.
[[nodiscard]] std::string EntityTag(std::string_view answerLine);

// The parameters that name the stored state a call of `api` with `params` reads or writes:
// {} for the APIs that hold one state, {"ifname": ...} for the WPAD option, which is stored
// per interface.
[[nodiscard]] Json::Value StateParams(std::string_view api, const Json::Value& params);

// The entity tag of the state `newestGet` answers with `stateParams` (see StateParams).
[[nodiscard]] std::string StateTag(const APITableEntry& newestGet, const Json::Value& stateParams);

// True when an If-Match value lets a write of the state tagged `current` go on: "*", or a
// comma-separated list of entity tags one of which is `current` by strong comparison (a weak
// tag W/"..." never matches).
[[nodiscard]] bool IfMatchHolds(std::string_view ifMatch, std::string_view current);

// One lock per API of a table, made before serving and never changed while serving: taken
// exclusively by every write of the API, shared by a "get" that tags the state with a
// second call, so no write falls between the answer and its tag.
class ApiLocks {
public:
    explicit ApiLocks(const APITableEntry* table);

    // The lock of `api`; one lock shared by every name the table does not have.
    [[nodiscard]] std::shared_mutex& Of(std::string_view api) const;

private:
    std::map<std::string, std::unique_ptr<std::shared_mutex>, std::less<>> locks_;
    std::unique_ptr<std::shared_mutex> other_ = std::make_unique<std::shared_mutex>();
};

}  // namespace varo::host
