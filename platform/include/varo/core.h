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

#define VARO_EXPORT __attribute__((visibility("default")))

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
VARO_EXPORT int VLIBCFileGetKeyValue(const char* path, const char* key, char* buf, size_t size,
                                     int flags);
VARO_EXPORT int VLIBCFileSetKeyValue(const char* path, const char* key, const char* value,
                                     const char* lineFormat);

// ---- line files ------------------------------------------------------------------------
VARO_EXPORT int VLIBCFileGetLine(const char* path, const char* text, char* buf, size_t size,
                                 int mode);
VARO_EXPORT int VLIBCFileAddLine(const char* path, const char* anchor, const char* line, int mode);
VARO_EXPORT int VLIBCFileRemoveLine(const char* path, const char* line);
VARO_EXPORT int VLIBCFileExist(const char* path);
VARO_EXPORT int VLIBCFileTouch(const char* path);

// ---- locks -----------------------------------------------------------------------------
VARO_EXPORT int VLIBCFileLockByFile(const char* path, int exclusive, int* fd);
VARO_EXPORT int VLIBCFileUnlockByFile(int fd);

// ---- processes -------------------------------------------------------------------------
VARO_EXPORT int VLIBCExec(const char* program, const char* arg1, const char* arg2,
                          const char* arg3, const char* arg4);
VARO_EXPORT int VLIBCIsProcAlive(const char* name);

// ---- strings and lists -----------------------------------------------------------------
VARO_EXPORT VLIBCSzList* VLIBCSzListAlloc(int capacity);
VARO_EXPORT void VLIBCSzListFree(VLIBCSzList* list);
VARO_EXPORT void VLIBCSzListRemoveAll(VLIBCSzList* list);
VARO_EXPORT int VLIBCStrSep(const char* text, const char* delims, VLIBCSzList** list);
VARO_EXPORT int VLIBCStrTok(const char* text, const char* delims, VLIBCSzList** list);
VARO_EXPORT int VLIBCStrTrimSpace(char* text, int flags);

// ---- system calls on mapped paths ------------------------------------------------------
VARO_EXPORT FILE* VLIBCSysFopen(const char* path, const char* mode);
VARO_EXPORT int VLIBCSysRemove(const char* path);
VARO_EXPORT int VLIBCSysUnlink(const char* path);

// ---- validators ------------------------------------------------------------------------
VARO_EXPORT int BlVLIBIsHostname(const char* text);
VARO_EXPORT int BlVLIBIsIpAddr(const char* text);
VARO_EXPORT int BlVLIBIsv6IpAddrValid(const char* text);

#ifdef __cplusplus
}  // extern "C"

#include <memory>
#include <string>
#include <string_view>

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

// Owner of a lock taken with VLIBCFileLockByFile; releases it on destruction.
class VARO_EXPORT FileLock {
public:
    FileLock() = default;
    explicit FileLock(int fd) : fd_(fd) {}
    FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    ~FileLock();
    int fd() const { return fd_; }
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
// The target keeps its permission bits when it existed (else `mode`). Returns false and
// sets errno on failure, leaving the old file untouched.
VARO_EXPORT bool ReplaceFile(const std::string& systemPath, std::string_view content,
                             mode_t mode = 0644);

// Rewrites a file in place (truncate + write on the same inode), for files a running
// daemon keeps open (dnsmasq's lease file). Returns false and sets errno on failure.
VARO_EXPORT bool RewriteFileInPlace(const std::string& systemPath, std::string_view content);

// Reads a whole file of a system path into `out`. Returns false (errno set) on failure.
VARO_EXPORT bool ReadFile(const std::string& systemPath, std::string& out);

// Reads one line of any length from `f` into `line`, without its line feed.
// Returns false at end of file with nothing read. `hadNewline` tells whether the line
// was ended by a line feed.
VARO_EXPORT bool ReadLine(FILE* f, std::string& line, bool* hadNewline = nullptr);

}  // namespace varo::core

#endif  // __cplusplus
