// Core utility library (libvarocore): plain C-callable functions on text files, string
// lists, processes and address syntax, plus a few C++ helpers that every other unit uses
// for the same act (system-root mapping, RAII owners, bounded copy, atomic replace).
//
// Every path argument is a *system* path ("/etc/dhcpd/dhcpd.info"). The library maps it
// under the directory named by $VARO_SYSROOT (read at each use; unset or empty means the
// real root) through varo::core::SysPath, and nothing else in the project builds such
// paths. Log lines and error texts keep naming the system path.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "varo/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// A list of strings filled by a split. `count` items are in use, numbered from 0;
// `capacity` is the room in `items`. The list owns every item string.
typedef struct VLIBCSzList {
    int32_t count;
    int32_t capacity;
    char** items;
} VLIBCSzList;

// Size of the buffers VLIBCFileGetKeyValue / VLIBCFileGetLine callers pass.
#define VLIBC_TEXT_MAX 1024

// Mode values of VLIBCFileAddLine.
#define VLIBC_ADDLINE_APPEND 1    // append at the end; the file must exist
#define VLIBC_ADDLINE_CREATE 512  // append at the end; create the file when missing

// Mode values of VLIBCFileGetLine (both select a plain substring match).
#define VLIBC_GETLINE_MATCH 0
#define VLIBC_GETLINE_WHOLE 1024

// ---- key-value files -------------------------------------------------------------------
// The first line "key=value" (blanks allowed before the key) gives the value, without one
// pair of surrounding double quotes and without the line terminator; nothing else is
// trimmed, so enable="yes " is not "yes". The value is cut to size-1. `flags` is reserved.
// Result: 1 found, 0 no such key, -1 the file cannot be read or bad arguments (errno set).
VARO_EXPORT int VLIBCFileGetKeyValue(const char* path, const char* key, char* buf, size_t size,
                                     int flags);
// Replaces the first line of the key, or appends one (creating the file), with the line
// `lineFormat` makes of key and value; null selects the default form "key=value\n", which
// dnsmasq reads as that setting. The format must convert exactly two "%s". Refuses (-1,
// EINVAL) an empty key, '=' or a line break in the key, a line break in the value. The file
// is replaced atomically. Result: 1 done, -1 failure.
VARO_EXPORT int VLIBCFileSetKeyValue(const char* path, const char* key, const char* value,
                                     const char* lineFormat);

// ---- line files ------------------------------------------------------------------------
// The first line containing `text` (plain substring; modes 0 and 1024 both select it),
// without its line feed, cut to size-1. Result: 1 found, 0 none, -1 unreadable file.
VARO_EXPORT int VLIBCFileGetLine(const char* path, const char* text, char* buf, size_t size,
                                 int mode);
// Adds `line` and a line feed (unless it ends in one). Null anchor: appended in one
// write(), after a line feed when the last line lacks one; otherwise after the first line
// containing the anchor (at the end when none does, file replaced atomically). Mode 512
// creates a missing file, mode 1 needs an existing one. Result: 1 done, negative failure
// (errno set).
VARO_EXPORT int VLIBCFileAddLine(const char* path, const char* anchor, const char* line, int mode);
// Removes the first line whose text, white space trimmed, equals `line` trimmed; the file
// is replaced atomically. Result: 1 removed, 0 no such line, -1 failure.
VARO_EXPORT int VLIBCFileRemoveLine(const char* path, const char* line);
// 1 when the path exists (any kind of file), else 0.
VARO_EXPORT int VLIBCFileExist(const char* path);
// Creates the file empty when missing; content of an existing one stays. 0 ok, -1 failure
// (errno set).
VARO_EXPORT int VLIBCFileTouch(const char* path);

// ---- locks -----------------------------------------------------------------------------
// One try, without waiting, at a flock(2) lock of the file (opened as OpenLockFile opens
// it): exclusive when `exclusive` is non-zero, else shared. The kernel drops it when the
// holder dies. Result: 1 held, descriptor in *fd; 0 held by another (*fd = -1); -1 failure
// (*fd = -1).
VARO_EXPORT int VLIBCFileLockByFile(const char* path, int exclusive, int* fd);
// Releases the lock and closes its descriptor. Result: 1 released, -1 not a lock.
VARO_EXPORT int VLIBCFileUnlockByFile(int fd);

// ---- processes -------------------------------------------------------------------------
// Runs the program with the arguments up to the first null one, without a shell, and waits.
// Programs of the base system (/bin, /sbin, /usr) run from the real system; any other
// program path and every argument that is an absolute path are mapped under the root.
// The program starts with no signal blocked, whatever the calling thread blocks.
// Result: the exit status (0-255); 128 + signal when a signal ended it; -1 when it could
// not be run at all (no such program, not executable, no process).
VARO_EXPORT int VLIBCExec(const char* program, const char* arg1, const char* arg2, const char* arg3,
                          const char* arg4);
// 1 when a live (not zombie) process of that command name runs (the kernel keeps 15
// characters of a name), 0 when none does, -1 when /proc cannot be read.
VARO_EXPORT int VLIBCIsProcAlive(const char* name);

// ---- strings and lists -----------------------------------------------------------------
// An empty list with room for `capacity` items (it grows in place when a split needs more;
// a null *list given to a split is allocated). Null on failure.
VARO_EXPORT VLIBCSzList* VLIBCSzListAlloc(int capacity);
VARO_EXPORT void VLIBCSzListFree(VLIBCSzList* list);
VARO_EXPORT void VLIBCSzListRemoveAll(VLIBCSzList* list);
// Splits at any delimiter character, replacing the list's items. VLIBCStrSep keeps empty
// items ("a,,b" -> "a","","b"; the empty text gives one empty item); VLIBCStrTok drops them
// (a text of delimiters only gives 0 items). Result: the item count, -1 (errno set) on bad
// arguments or no memory.
VARO_EXPORT int VLIBCStrSep(const char* text, const char* delims, VLIBCSzList** list);
VARO_EXPORT int VLIBCStrTok(const char* text, const char* delims, VLIBCSzList** list);
// Removes leading and trailing white space (isspace, C locale) in place; `flags` is
// reserved. Result: the new length, -1 for a null text.
VARO_EXPORT int VLIBCStrTrimSpace(char* text, int flags);

// ---- system calls on mapped paths ------------------------------------------------------
// fopen of the mapped path; the stream is close-on-exec.
VARO_EXPORT FILE* VLIBCSysFopen(const char* path, const char* mode);
// remove(3) of the mapped path: 0 on success, -1 otherwise (a missing file included).
VARO_EXPORT int VLIBCSysRemove(const char* path);
// unlink(2) of the mapped path: 0 on success, -1 otherwise.
VARO_EXPORT int VLIBCSysUnlink(const char* path);

// ---- validators (1 valid, 0 not) -------------------------------------------------------
// RFC 1123 host name: 1 to 253 characters, labels of 1 to 63 letters, digits and hyphens
// not beginning or ending with a hyphen, and a last label that is not all digits, as RFC
// 1123 asks, so that no host name can be taken for a dotted address or a number.
VARO_EXPORT int BlVLIBIsHostname(const char* text);
// Strict dotted-quad IPv4 (inet_pton: four numbers 0-255, no leading zeros).
VARO_EXPORT int BlVLIBIsIpAddr(const char* text);
// IPv6 text as inet_pton reads it (an embedded dotted quad allowed, no scope id).
VARO_EXPORT int BlVLIBIsv6IpAddrValid(const char* text);

#ifdef __cplusplus
}  // extern "C"

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varo::core {

// The system-root mapping: "/etc/x" -> "$VARO_SYSROOT/etc/x". Relative paths and an
// unset or empty root are returned unchanged.
VARO_EXPORT std::string SysPath(std::string_view systemPath);

// One deleter for every C resource: std::unique_ptr<FILE, Closer<&fclose>>.
template <auto Fn>
struct Closer {
    template <class T>
    void operator()(T* p) const {
        if (p) Fn(p);
    }
};
using FilePtr = std::unique_ptr<FILE, Closer<&fclose>>;
using SzListPtr = std::unique_ptr<VLIBCSzList, Closer<&VLIBCSzListFree>>;

// Owner of a file descriptor.
class VARO_EXPORT UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Opens the lock file of a system path for flock(2), created when missing with mode 0600.
// A lock file is open to its owner alone: flock needs no more than a descriptor opened for
// reading, so a file others may open lets any account hold the lock. A lock file of another
// owner (made first in a world-writable directory) is refused (EPERM), and so is a link;
// one of this owner's with more than owner bits (made by an older version) loses them.
// An invalid descriptor (errno set) on failure.
[[nodiscard]] VARO_EXPORT UniqueFd OpenLockFile(const std::string& systemPath);

// Owner of a lock taken with VLIBCFileLockByFile; releases it on destruction.
class VARO_EXPORT FileLock {
public:
    FileLock() = default;
    explicit FileLock(int fd) : fd_(fd) {}
    FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    ~FileLock();
    bool held() const { return fd_ >= 0; }
    // Releases now; returns VLIBCFileUnlockByFile's result (1 released), 1 if none held.
    int Unlock();

private:
    int fd_ = -1;
};

// Bounded copy that cuts to fit: at most size-1 bytes of src, always NUL-terminated.
// Returns false when src was cut.
VARO_EXPORT bool CopyBounded(char* dst, size_t size, std::string_view src);

// Atomic whole-file replace of a system path: write a temporary file in the same
// directory (named ".<name>.XXXXXX", which dnsmasq's conf-dir skips), flush, fsync,
// rename over the target, fsync the directory; the temporary is unlinked on failure.
// Temporaries of the same target that a killed writer left (unlocked, 10 s old or more)
// are removed first. The target keeps its permission bits when it existed (else `mode`). Returns
// false and sets errno on failure, leaving the old file untouched.
[[nodiscard]] VARO_EXPORT bool ReplaceFile(const std::string& systemPath, std::string_view content,
                                           mode_t mode = 0644);

// Removes the temporaries of ReplaceFile of a system path that a killed writer left (no
// writer holds them locked, and they are 10 s old or more, past the unlocked moment
// between a writer's close and its rename), as ReplaceFile does before it writes: for a
// caller that owns the file's writes now and may write nothing. Best effort.
VARO_EXPORT void SweepStaleTemporaries(const std::string& systemPath);

// What a file was before a change, kept so that the change can be taken back when a later
// step fails, on a full disk too: the backup by link. The old file stays reachable under a
// second name, ".<name>.previous" in the same directory (a hard link: no data is copied,
// so no space is needed), while the change replaces the file by rename (ReplaceFile);
// putting it back is one more rename, or the removal of a file that did not exist before.
// Only a file that every writer replaces whole by rename can be kept this way: a write in
// place would change the kept content too. The second name begins with a dot, so no
// fragment glob, store listing or temporary sweep takes it for a file of its own.
class VARO_EXPORT FileBackup {
public:
    FileBackup() = default;
    FileBackup(const FileBackup&) = delete;
    FileBackup& operator=(const FileBackup&) = delete;
    // Drops the second name of a backup that was not put back.
    ~FileBackup();

    // Keeps the present state of a system path; a second name that a killed writer left is
    // replaced. False (errno set) when the file exists but cannot be given its second name;
    // nothing is kept then.
    [[nodiscard]] bool Take(const std::string& systemPath);
    // Puts back what Take found: the old file under its name again, or no file when there
    // was none. True when nothing was taken. False (errno set) when that fails; the backup
    // is used up either way.
    [[nodiscard]] bool Restore();
    // Whether the file existed when Take kept it.
    bool existed() const { return existed_; }
    // The system path of the second name that a backup of `systemPath` uses: what a writer
    // killed between its change and its end leaves behind.
    static std::string SecondNameOf(const std::string& systemPath);

private:
    std::string path_;  // mapped paths
    std::string kept_;
    bool existed_ = false;
    bool taken_ = false;
};

// Apply, and put back on failure: the one step that makes a change of files the
// configuration in force. `apply` runs the service script (its exit status; negative when
// it could not be run). A non-zero result means the change is not in force: every backup
// is put back (best effort, by rename, so a full disk does not stop it) and, when the
// script did run, `apply` runs once more so that the service follows the files put back.
// Returns the first result, with errno as that run left it.
[[nodiscard]] VARO_EXPORT int ApplyOrPutBack(const std::function<int()>& apply,
                                             std::initializer_list<FileBackup*> backups);

// Rewrites a file in place (truncate + write on the same inode), for files a running
// daemon keeps open (dnsmasq's lease file). Returns false and sets errno on failure.
[[nodiscard]] VARO_EXPORT bool RewriteFileInPlace(const std::string& systemPath,
                                                  std::string_view content);

// Reads the whole file `name` of process `pid` in /proc (which belongs to the running
// kernel, never to a system root: it is not mapped) into `out`, with plain reads: the lease
// recorder, linked statically, pays no stream library start-up for it. False (errno set)
// when it cannot be opened or read.
[[nodiscard]] VARO_EXPORT bool ReadProcessFile(pid_t pid, const char* name, std::string& out);

// Reads a whole file of a system path into `out`. Returns false (errno set) on failure.
[[nodiscard]] VARO_EXPORT bool ReadFile(const std::string& systemPath, std::string& out);

// Reads one line of any length from `f` into `line`, without its line feed; a NUL byte
// is kept as a byte of the line. Returns false at end of file with nothing read.
// `hadNewline` tells whether the line was ended by a line feed.
VARO_EXPORT bool ReadLine(FILE* f, std::string& line, bool* hadNewline = nullptr);

// How AppendLine treats a write() that takes only part of the text.
enum class AppendMode {
    // A line of a text file: the rest is written by further write() calls. A last byte
    // that cannot be read fails the append before anything is written.
    Text,
    // A record of a log whose readers must never see a torn line: one write(), and when
    // it takes only part, the file is cut back to its old size and the append fails. A
    // last byte that cannot be read is taken for a line feed.
    Record,
};
// The step at which AppendLine failed (None: the line was appended).
enum class AppendStep { None, Stat, ReadLastByte, Write };
struct [[nodiscard]] AppendResult {
    AppendStep failed = AppendStep::None;
    int error = 0;         // errno of the failed step; ENOSPC for a short write
    int cutBackError = 0;  // Record mode: errno when cutting a short write back failed, else 0
    explicit operator bool() const { return failed == AppendStep::None; }
};
// Appends `line` and a line feed (unless it ends in one) to the file open on `fd`, which
// must have been opened with O_APPEND. When the file's last byte is not a line feed (a
// line cut by a full disk, a hand edit), one is written first, in the same write(), so
// the new line always starts a line of its own.
[[nodiscard]] VARO_EXPORT AppendResult AppendLine(int fd, std::string_view line, AppendMode mode);

// Lines of `text`, each without its line feed; a text ending in a line feed has no empty
// last item and "" has none. A carriage return stays part of its line.
[[nodiscard]] VARO_EXPORT std::vector<std::string_view> SplitLines(std::string_view text);
// Items between single `delim` characters, empty items kept: "a,,b" -> "a","","b"; "" -> one "".
[[nodiscard]] VARO_EXPORT std::vector<std::string_view> SplitFields(std::string_view text,
                                                                    char delim);
// `text` without leading and trailing white space (isspace, C locale).
[[nodiscard]] VARO_EXPORT std::string_view TrimSpace(std::string_view text);

// Up to `tries` tries (non-blocking, exclusive, file created when missing) with `pause` after
// every failed try, the last one too (callers rely on the total wait). `retry` says whether a
// try that fails with an error (not just "held by another") is retried or ends the attempt
// at once, without the pause.
// An unheld result leaves in *error (when given) 0 if every try found the lock held, else the
// errno of the try that failed (the last such try when failing tries are retried).
enum class LockRetry { WhileHeld, WhileHeldOrFailing };
[[nodiscard]] VARO_EXPORT FileLock LockWithRetries(const char* systemPath, int tries,
                                                   std::chrono::milliseconds pause,
                                                   LockRetry retry = LockRetry::WhileHeldOrFailing,
                                                   int* error = nullptr);

}  // namespace varo::core

#endif  // __cplusplus
