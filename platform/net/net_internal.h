// Helpers shared by the units of the network library and not exported: the key="value"
// text form of every file the library keeps, the interface-name rule, directory creation
// under the system root and the quoting of untrusted text in error messages.
#pragma once

#include <varo/core.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace varo::net::detail {

// One line of a key-value file as it was read. `key` is empty for a line that holds no
// key (blank, comment, or no '='); `text` is the line exactly as it was, without its
// line feed, so a rewrite can keep lines it does not change.
struct KeyValueLine {
    std::string key;
    std::string value;
    std::string text;
};

// Splits a key-value file into lines. A value may stand bare (key=value) or in double
// quotes (key="value"); inside quotes \" \\ \$ and \` stand for the byte after the backslash,
// and any other backslash is kept as it is. White space around the key is dropped.
std::vector<KeyValueLine> ParseKeyValueLines(std::string_view text);
// The keys of a parsed file; a later line of the same key wins.
std::map<std::string, std::string> ToMap(const std::vector<KeyValueLine>& lines);

// The line (with its line feed) that ParseKeyValueLines reads back as key and value, and
// that a shell sourcing the file reads as the assignment of that value, running nothing.
std::string FormatKeyValueLine(const std::string& key, const std::string& value);
// Key rule of the files: non-empty, none of = " # white space, NUL or control bytes.
bool IsStorableKey(std::string_view key);
// Key rule of what the library writes: a shell variable name (letters, digits and '_', not
// beginning with a digit), so that the line stays one assignment when the file is sourced.
bool IsWritableKey(std::string_view key);
// Value rule of the files: no line feed, carriage return or NUL.
bool IsStorableValue(std::string_view value);

// Interface-name rule of the stores: 1 to 15 bytes (a Linux interface name) of letters,
// digits, '_', '-' and '.', not beginning with '.' or '-'. Such a name is safe as a file
// name, a program argument and part of a dnsmasq line. Throws varo::net::Error saying
// why a name is refused.
void CheckIfname(const std::string& ifname);
bool IsValidIfname(std::string_view ifname);

// Creates a system directory and its missing parents under the system root (mode 0755).
// Throws varo::net::Error naming the system path.
void MakeSystemDirs(const std::string& systemDir);

// Takes the exclusive lock of a system lock file, waiting up to about `waitSeconds` for
// another holder (the core lock call tries once). Throws varo::net::Error on failure.
varo::core::FileLock LockExclusive(const std::string& systemLockPath, int waitSeconds = 5);

// Untrusted text for an error message: in double quotes, bytes outside printable ASCII
// written as \xHH and a quote or backslash escaped, so a message stays one clean line.
std::string Quoted(std::string_view text);

// strerror text of an errno value.
std::string ErrnoText(int err);

}  // namespace varo::net::detail
