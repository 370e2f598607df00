// Key-value settings objects (varo::net::utils::Config and ConfigNoSection).
//
// A ConfigNoSection file holds key="value" lines. Read loads every key of the file;
// Write merges: it rewrites the file with the object's keys replaced in place (or added
// at the end) and every other line of the existing file kept as it was, because a settings
// file may carry keys that other parts of the system own and this object never read. The
// new content replaces the file atomically, and a global lock serialises writers so that
// two merges do not lose each other's keys.
#include <errno.h>

#include <set>

#include "net_internal.h"
#include "varo/core.h"
#include "varo/net.h"

namespace varo::net::utils {

namespace {

// Serialises every Config writer of the system (the read-merge-replace of Write).
constexpr char kWriteLock[] = "/tmp/varonet-config.lock";

std::string ParentDir(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The existing file with the object's keys replaced in place and the others kept.
std::string Merged(const std::string& existing, const std::map<std::string, std::string>& values) {
    std::string content;
    std::set<std::string> written;
    for (const detail::KeyValueLine& line : detail::ParseKeyValueLines(existing)) {
        auto it = line.key.empty() ? values.end() : values.find(line.key);
        if (it == values.end()) {
            content += line.text;
            content += '\n';
        } else if (written.insert(line.key).second) {
            content += detail::FormatKeyValueLine(it->first, it->second);
        }
        // A later duplicate of a replaced key is dropped: it would override the new value.
    }
    for (const auto& [key, value] : values)
        if (!written.count(key)) content += detail::FormatKeyValueLine(key, value);
    return content;
}

}  // namespace

Config::~Config() = default;

void Config::SetName(const std::string& path) { name_ = path; }

std::string Config::GetKeyValue(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
}

bool Config::HasKey(const std::string& key) const { return values_.count(key) != 0; }

int Config::AddKeyValue(const std::string& key, bool value) {
    return AddKeyValue(key, std::string(value ? "yes" : "no"));
}

int Config::AddKeyValue(const std::string& key, const char* value) {
    return AddKeyValue(key, std::string(value ? value : ""));
}

int Config::AddKeyValue(const std::string& key, const std::string& value) {
    // Kept even when it cannot be stored, so that Write refuses the whole object instead
    // of silently writing the file without it.
    values_[key] = value;
    return detail::IsWritableKey(key) && detail::IsStorableValue(value) ? 0 : -1;
}

ConfigNoSection::ConfigNoSection() = default;
ConfigNoSection::~ConfigNoSection() = default;

int ConfigNoSection::Read() {
    if (name_.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::string text;
    if (!varo::core::ReadFile(name_, text)) return -1;
    values_ = detail::ToMap(detail::ParseKeyValueLines(text));
    return 0;
}

int ConfigNoSection::Write() {
    if (name_.empty()) {
        errno = EINVAL;
        return -1;
    }
    for (const auto& [key, value] : values_) {
        if (!detail::IsWritableKey(key) || !detail::IsStorableValue(value)) {
            errno = EINVAL;
            return -1;
        }
    }
    try {
        const std::string parent = ParentDir(name_);
        if (!parent.empty()) detail::MakeSystemDirs(parent);
        const varo::core::FileLock lock = detail::LockExclusive(kWriteLock);
        std::string existing;
        if (!varo::core::ReadFile(name_, existing)) {
            if (errno != ENOENT) return -1;
            existing.clear();
        }
        return varo::core::ReplaceFile(name_, Merged(existing, values_)) ? 0 : -1;
    } catch (const Error&) {
        return -1;
    }
}

}  // namespace varo::net::utils
