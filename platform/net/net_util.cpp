// The key="value" text form shared by every file of the network library, the
// interface-name rule of its stores, directory creation under the system root and the
// quoting of untrusted text in error messages.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdio>

#include "net_internal.h"
#include "varo/core.h"
#include "varo/net.h"

namespace varo::net::detail {

namespace {

constexpr size_t kIfnameMax = 15;  // IFNAMSIZ - 1

bool IsIfnameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// The bytes a shell reads specially inside double quotes: written with a backslash before
// them, so that sourcing a settings file (a DHCP client hook may) assigns the value and runs
// nothing ("$(...)", "`...`" and "$NAME" stay text).
bool IsEscapedInQuotes(char c) { return c == '"' || c == '\\' || c == '$' || c == '`'; }

// The value part of a line: bare, or in double quotes with a backslash taken off before
// each of the bytes IsEscapedInQuotes names. Lines written before "$" and "`" were escaped
// read back the same: their backslashes were always doubled, so "\$" never occurred there.
std::string UnquoteValue(std::string_view raw) {
    raw = varo::core::TrimSpace(raw);
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::string(raw);
    raw = raw.substr(1, raw.size() - 2);
    std::string value;
    value.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size() && IsEscapedInQuotes(raw[i + 1])) ++i;
        value.push_back(raw[i]);
    }
    return value;
}

}  // namespace

std::vector<KeyValueLine> ParseKeyValueLines(std::string_view text) {
    std::vector<KeyValueLine> lines;
    for (const std::string_view line : varo::core::SplitLines(text)) {
        KeyValueLine parsed;
        parsed.text = std::string(line);
        const std::string_view body = varo::core::TrimSpace(line);
        const size_t eq = body.find('=');
        if (!body.empty() && body.front() != '#' && eq != std::string_view::npos) {
            const std::string_view key = varo::core::TrimSpace(body.substr(0, eq));
            if (IsStorableKey(key)) {
                parsed.key = std::string(key);
                parsed.value = UnquoteValue(body.substr(eq + 1));
            }
        }
        lines.push_back(std::move(parsed));
    }
    return lines;
}

std::map<std::string, std::string> ToMap(const std::vector<KeyValueLine>& lines) {
    std::map<std::string, std::string> values;
    for (const KeyValueLine& line : lines)
        if (!line.key.empty()) values[line.key] = line.value;
    return values;
}

std::string FormatKeyValueLine(const std::string& key, const std::string& value) {
    std::string line = key;
    line += "=\"";
    for (char c : value) {
        if (IsEscapedInQuotes(c)) line.push_back('\\');
        line.push_back(c);
    }
    line += "\"\n";
    return line;
}

bool IsStorableKey(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= ' ' || u == 0x7f || c == '=' || c == '"' || c == '#') return false;
    }
    return true;
}

bool IsWritableKey(std::string_view key) {
    if (key.empty() || (key.front() >= '0' && key.front() <= '9')) return false;
    for (char c : key)
        if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9')))
            return false;
    return true;
}

bool IsStorableValue(std::string_view value) {
    return value.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

bool IsValidIfname(std::string_view ifname) {
    if (ifname.empty() || ifname.size() > kIfnameMax) return false;
    if (ifname.front() == '.' || ifname.front() == '-') return false;
    for (char c : ifname)
        if (!IsIfnameChar(c)) return false;
    return true;
}

void CheckIfname(const std::string& ifname) {
    if (IsValidIfname(ifname)) return;
    if (ifname.empty()) throw Error("interface name is empty");
    if (ifname.size() > kIfnameMax)
        throw Error("interface name " + Quoted(ifname) + " is longer than 15 characters");
    for (char c : ifname) {
        if (!IsIfnameChar(c))
            throw Error("interface name " + Quoted(ifname) +
                        " holds a character other than letters, digits, '_', '-' and '.'");
    }
    throw Error("interface name " + Quoted(ifname) + " begins with '.' or '-'");
}

void MakeSystemDirs(const std::string& systemDir) {
    const std::string mapped = varo::core::SysPath(systemDir);
    // Walk the components of the mapped path; the root itself normally exists already.
    for (size_t pos = 1; pos <= mapped.size(); ++pos) {
        if (pos != mapped.size() && mapped[pos] != '/') continue;
        const std::string prefix = mapped.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0755) == 0 || errno == EEXIST) continue;
        throw Error("cannot create directory " + systemDir + ": " + ErrnoText(errno));
    }
    struct stat st;
    if (::stat(mapped.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw Error("cannot create directory " + systemDir + ": " + ErrnoText(ENOTDIR));
}

varo::core::FileLock LockExclusive(const std::string& systemLockPath, int waitSeconds) {
    const size_t slash = systemLockPath.rfind('/');
    if (slash != std::string::npos && slash > 0) MakeSystemDirs(systemLockPath.substr(0, slash));
    int error = 0;
    varo::core::FileLock lock = varo::core::LockWithRetries(
        systemLockPath.c_str(), waitSeconds * 100 + 1, std::chrono::milliseconds(10),
        varo::core::LockRetry::WhileHeld, &error);
    if (lock.held()) return lock;
    if (error != 0) throw Error("cannot lock " + systemLockPath + ": " + ErrnoText(error));
    throw Error("cannot lock " + systemLockPath + ": still held by another process");
}

std::string Quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20 || u >= 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

std::string ErrnoText(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    return ::strerror_r(err, buf, sizeof buf);
}

}  // namespace varo::net::detail
