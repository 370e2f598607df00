// Key-value and line files, existence, creation and removal of files under the system
// root, and the whole-file helpers (atomic replace, in-place rewrite, read, line read).
//
// Every function that changes a file it rewrites whole does so through ReplaceFile, so a
// crash or a full disk leaves the old or the new content and never a torn file. Appending
// one line is a single write() with O_APPEND.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "varo/core.h"

using varo::core::FilePtr;
using varo::core::SysPath;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// "key=value" with optional blanks before the key: the position of the value, or npos.
size_t ValueOffset(std::string_view line, std::string_view key) {
    size_t i = 0;
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (line.compare(i, key.size(), key) != 0) return std::string_view::npos;
    i += key.size();
    if (i >= line.size() || line[i] != '=') return std::string_view::npos;
    return i + 1;
}

std::string_view Unquote(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
    return v;
}

// Reads the file of a system path; a missing file is an error (errno ENOENT).
bool Load(const char* path, std::string& content) {
    if (path == nullptr) {
        errno = EINVAL;
        return false;
    }
    return varo::core::ReadFile(path, content);
}

// A line format for VLIBCFileSetKeyValue must convert exactly two strings ("%s") and
// nothing else, so a caller's format can never read arguments that are not there.
bool IsKeyValueFormat(const char* fmt) {
    int strings = 0;
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        if (*p != 's') return false;
        ++strings;
    }
    return strings == 2;
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A temporary of ReplaceFile is ".<name>." followed by the six characters mkostemp picks.
constexpr size_t kTempSuffix = 6;
// A writer holds an exclusive flock on its temporary from just after creating it until it
// closes it, right before the rename; the age covers the moments before the lock and
// between the close and the rename.
constexpr time_t kStaleTempSeconds = 10;

bool IsTempOf(std::string_view entry, std::string_view prefix) {
    if (entry.size() != prefix.size() + kTempSuffix || entry.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (char c : entry.substr(prefix.size())) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// Removes the temporaries of `base` in `dir` that a killed writer left: those no writer
// holds locked and that are older than kStaleTempSeconds. Best effort: a temporary that
// cannot be examined stays for a later writer.
void SweepStaleTemps(const std::string& dir, const std::string& base) {
    using DirPtr = std::unique_ptr<DIR, varo::core::Closer<&closedir>>;
    DirPtr d(::opendir(dir.c_str()));
    if (!d) return;
    const std::string prefix = "." + base + ".";
    const time_t now = ::time(nullptr);
    while (const dirent* e = ::readdir(d.get())) {
        if (!IsTempOf(e->d_name, prefix)) continue;
        varo::core::UniqueFd fd(
            ::openat(::dirfd(d.get()), e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        struct stat held, named;
        if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
            now - held.st_mtime < kStaleTempSeconds)
            continue;
        // Only the file examined: the name may have been taken by a new temporary since.
        if (::fstatat(::dirfd(d.get()), e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            ::unlinkat(::dirfd(d.get()), e->d_name, 0);
    }
}

}  // namespace

extern "C" {

int VLIBCFileGetKeyValue(const char* path, const char* key, char* buf, size_t size, int /*flags*/) {
    if (key == nullptr || *key == '\0' || buf == nullptr || size == 0) {
        errno = EINVAL;
        return -1;
    }
    std::string content;
    if (!Load(path, content)) return -1;
    for (std::string_view line : varo::core::SplitLines(content)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const size_t off = ValueOffset(line, key);
        if (off == std::string_view::npos) continue;
        varo::core::CopyBounded(buf, size, Unquote(line.substr(off)));
        return 1;
    }
    return 0;
}

int VLIBCFileSetKeyValue(const char* path, const char* key, const char* value,
                         const char* lineFormat) {
    if (path == nullptr || key == nullptr || value == nullptr || *key == '\0' ||
        strpbrk(key, "=\r\n") != nullptr || strpbrk(value, "\r\n") != nullptr ||
        (lineFormat != nullptr && !IsKeyValueFormat(lineFormat))) {
        errno = EINVAL;
        return -1;
    }
    std::string content;
    if (!Load(path, content) && errno != ENOENT) return -1;

    const char* fmt = lineFormat ? lineFormat : "%s=%s\n";
    const int n = snprintf(nullptr, 0, fmt, key, value);
    if (n < 0) return -1;
    std::string line(static_cast<size_t>(n), '\0');
    snprintf(line.data(), line.size() + 1, fmt, key, value);
    if (line.empty() || line.back() != '\n') line.push_back('\n');

    std::string out;
    out.reserve(content.size() + line.size());
    bool replaced = false;
    for (std::string_view l : varo::core::SplitLines(content)) {
        if (!replaced && ValueOffset(l, key) != std::string_view::npos) {
            out += line;
            replaced = true;
        } else {
            out.append(l).push_back('\n');
        }
    }
    if (!replaced) out += line;
    return varo::core::ReplaceFile(path, out) ? 1 : -1;
}

int VLIBCFileGetLine(const char* path, const char* text, char* buf, size_t size, int /*mode*/) {
    if (text == nullptr || buf == nullptr || size == 0) {
        errno = EINVAL;
        return -1;
    }
    FilePtr f(VLIBCSysFopen(path, "r"));
    if (!f) return -1;
    std::string line;
    while (varo::core::ReadLine(f.get(), line)) {
        if (line.find(text) != std::string::npos) {
            varo::core::CopyBounded(buf, size, line);
            return 1;
        }
    }
    return ferror(f.get()) ? -1 : 0;
}

int VLIBCFileAddLine(const char* path, const char* anchor, const char* line, int mode) {
    if (path == nullptr || line == nullptr ||
        (mode != VLIBC_ADDLINE_APPEND && mode != VLIBC_ADDLINE_CREATE)) {
        errno = EINVAL;
        return -1;
    }
    std::string text(line);
    if (text.empty() || text.back() != '\n') text.push_back('\n');

    if (anchor != nullptr) {
        std::string content;
        if (!Load(path, content)) {
            if (errno != ENOENT || mode != VLIBC_ADDLINE_CREATE) return -1;
            content.clear();
        }
        std::string out;
        bool placed = false;
        for (std::string_view l : varo::core::SplitLines(content)) {
            out.append(l).push_back('\n');
            if (!placed && l.find(anchor) != std::string_view::npos) {
                out += text;
                placed = true;
            }
        }
        if (!placed) out += text;
        return varo::core::ReplaceFile(path, out) ? 1 : -1;
    }

    const int flags = O_RDWR | O_APPEND | O_CLOEXEC | (mode == VLIBC_ADDLINE_CREATE ? O_CREAT : 0);
    varo::core::UniqueFd fd(::open(SysPath(path).c_str(), flags, 0644));
    if (!fd) return -1;
    const varo::core::AppendResult appended =
        varo::core::AppendLine(fd.get(), text, varo::core::AppendMode::Text);
    if (appended) return 1;
    errno = appended.error;
    return -1;
}

int VLIBCFileRemoveLine(const char* path, const char* line) {
    if (line == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string content;
    if (!Load(path, content)) return -1;
    const std::string_view wanted = varo::core::TrimSpace(line);
    const std::vector<std::string_view> lines = varo::core::SplitLines(content);
    // The other lines stay byte for byte, a last line without a line feed included.
    const bool lastEnded = !content.empty() && content.back() == '\n';
    std::string out;
    out.reserve(content.size());
    bool removed = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!removed && varo::core::TrimSpace(lines[i]) == wanted) {
            removed = true;
            continue;
        }
        out.append(lines[i]);
        if (i + 1 < lines.size() || lastEnded) out.push_back('\n');
    }
    if (!removed) return 0;
    return varo::core::ReplaceFile(path, out) ? 1 : -1;
}

int VLIBCFileExist(const char* path) {
    if (path == nullptr) return 0;
    struct stat st;
    return ::stat(SysPath(path).c_str(), &st) == 0 ? 1 : 0;
}

int VLIBCFileTouch(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    varo::core::UniqueFd fd(::open(SysPath(path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    return fd ? 0 : -1;
}

FILE* VLIBCSysFopen(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::string m(mode);
    if (m.find('e') == std::string::npos) m.push_back('e');
    return ::fopen(SysPath(path).c_str(), m.c_str());
}

int VLIBCSysRemove(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return ::remove(SysPath(path).c_str()) == 0 ? 0 : -1;
}

int VLIBCSysUnlink(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return ::unlink(SysPath(path).c_str()) == 0 ? 0 : -1;
}

}  // extern "C"

namespace varo::core {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

bool ReadFile(const std::string& systemPath, std::string& out) {
    out.clear();
    UniqueFd fd(::open(SysPath(systemPath).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

void SweepStaleTemporaries(const std::string& systemPath) {
    const std::string target = SysPath(systemPath);
    std::string dirBuf = target, baseBuf = target;
    SweepStaleTemps(::dirname(dirBuf.data()), ::basename(baseBuf.data()));
}

bool ReplaceFile(const std::string& systemPath, std::string_view content, mode_t mode) {
    const std::string target = SysPath(systemPath);
    std::string dirBuf = target, baseBuf = target;
    const std::string dir = ::dirname(dirBuf.data());
    const std::string base = ::basename(baseBuf.data());

    struct stat st;
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

    SweepStaleTemps(dir, base);
    std::string tmp = dir + "/." + base + ".XXXXXX";
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) return false;
    // Held while the temporary is written, so that another writer's sweep leaves it alone.
    bool ok = ::flock(fd.get(), LOCK_EX) == 0 && ::fchmod(fd.get(), mode) == 0 &&
              WriteAll(fd.get(), content.data(), content.size()) && ::fsync(fd.get()) == 0;
    const int closeResult = ::close(fd.release());
    ok = ok && closeResult == 0 && ::rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) {
        const int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return false;
    }
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd) ::fsync(dirFd.get());
    return true;
}

bool RewriteFileInPlace(const std::string& systemPath, std::string_view content) {
    UniqueFd fd(::open(SysPath(systemPath).c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return false;
    // Write first, then cut: the file is never seen empty in between.
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::pwrite(fd.get(), content.data() + done, content.size() - done,
                                   static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return ::ftruncate(fd.get(), static_cast<off_t>(content.size())) == 0 && ::fsync(fd.get()) == 0;
}

AppendResult AppendLine(int fd, std::string_view line, AppendMode mode) {
    AppendResult result;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        result.failed = AppendStep::Stat;
        result.error = errno;
        return result;
    }
    std::string text;
    text.reserve(line.size() + 2);
    if (st.st_size > 0) {
        char last = '\n';
        const ssize_t n = ::pread(fd, &last, 1, st.st_size - 1);
        if (n != 1 && mode == AppendMode::Text) {
            result.failed = AppendStep::ReadLastByte;
            result.error = n < 0 ? errno : EIO;
            return result;
        }
        if (n == 1 && last != '\n') text.push_back('\n');
    }
    text.append(line);
    if (line.empty() || line.back() != '\n') text.push_back('\n');

    if (mode == AppendMode::Text) {
        if (!WriteAll(fd, text.data(), text.size())) {
            result.failed = AppendStep::Write;
            result.error = errno;
        }
        return result;
    }
    ssize_t n;
    do {
        n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(text.size())) return result;
    result.failed = AppendStep::Write;
    result.error = n < 0 ? errno : ENOSPC;
    // Record mode serves logs whose writers append under a lock, so the old size is where
    // the torn part begins.
    if (n > 0 && ::ftruncate(fd, st.st_size) != 0) result.cutBackError = errno;
    return result;
}

bool ReadLine(FILE* f, std::string& line, bool* hadNewline) {
    line.clear();
    if (hadNewline) *hadNewline = false;
    // getline, not fgets: fgets does not tell how much it read, so a line holding a NUL
    // byte (a damaged file) would lose its rest and have the next line glued onto it. The
    // buffer is kept per thread, so a file read line by line allocates only when a line
    // outgrows it; one that grew past kKeptBuffer is given back.
    struct LineBuffer {
        char* data = nullptr;
        size_t size = 0;
        ~LineBuffer() { free(data); }
    };
    constexpr size_t kKeptBuffer = 1 << 16;
    thread_local LineBuffer buffer;
    const ssize_t n = ::getline(&buffer.data, &buffer.size, f);
    if (n > 0) {
        size_t len = static_cast<size_t>(n);
        if (buffer.data[len - 1] == '\n') {
            --len;
            if (hadNewline) *hadNewline = true;
        }
        line.assign(buffer.data, len);
    }
    if (buffer.size > kKeptBuffer) {
        free(buffer.data);
        buffer.data = nullptr;
        buffer.size = 0;
    }
    return n > 0;
}

FileBackup::~FileBackup() {
    if (taken_ && existed_) ::unlink(kept_.c_str());
}

std::string FileBackup::SecondNameOf(const std::string& systemPath) {
    const size_t slash = systemPath.rfind('/');
    return systemPath.substr(0, slash + 1) + "." + systemPath.substr(slash + 1) + ".previous";
}

bool FileBackup::Take(const std::string& systemPath) {
    taken_ = false;
    existed_ = false;
    path_ = SysPath(systemPath);
    kept_ = SysPath(SecondNameOf(systemPath));
    // ENOENT and ENOTDIR both say there is no such file.
    const auto noSuchFile = [] { return errno == ENOENT || errno == ENOTDIR; };
    if (::unlink(kept_.c_str()) != 0 && !noSuchFile()) return false;
    if (::link(path_.c_str(), kept_.c_str()) == 0) {
        existed_ = true;
    } else if (!noSuchFile()) {
        return false;
    }
    taken_ = true;
    return true;
}

bool FileBackup::Restore() {
    if (!taken_) return true;
    taken_ = false;
    if (existed_) {
        if (::rename(kept_.c_str(), path_.c_str()) != 0) return false;
        // A rename between two names of one file does nothing (the change never replaced
        // it): the second name is dropped here then.
        ::unlink(kept_.c_str());
        return true;
    }
    return ::unlink(path_.c_str()) == 0 || errno == ENOENT;
}

int ApplyOrPutBack(const std::function<int()>& apply, std::initializer_list<FileBackup*> backups) {
    const int status = apply();
    if (status == 0) return 0;
    const int runError = errno;
    // Best effort: the failed run is what the caller reports.
    for (FileBackup* backup : backups) static_cast<void>(backup->Restore());
    if (status > 0) static_cast<void>(apply());
    errno = runError;
    return status;
}

}  // namespace varo::core
