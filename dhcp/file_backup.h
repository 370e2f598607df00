// FileBackup: what a file was before a change, kept so that the change can be taken back
// when a later step fails, on a full disk too. The old file stays reachable under a second
// name, ".<name>.previous" in the same directory (a hard link: no data is copied, so no
// space is needed), while the change replaces the file by rename; putting it back is one
// more rename, or the removal of a file that did not exist before. Relies on the core
// library's system root mapping; it does not log.
//
// Only files that every writer replaces whole by rename (core::ReplaceFile) can be kept this
// way: a write in place would change the kept content too. The second name begins with a
// dot, so no fragment glob, store listing or temporary sweep takes it for a file of its own.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <unistd.h>
#include <varo/core.h>

#include <string>

namespace varo::dhcp {

class FileBackup {
public:
    FileBackup() = default;
    FileBackup(const FileBackup&) = delete;
    FileBackup& operator=(const FileBackup&) = delete;
    // Drops the second name of a backup that was not put back.
    ~FileBackup() {
        if (taken_ && existed_) ::unlink(kept_.c_str());
    }

    // Keeps the present state of a system path. False (errno set) when the file exists but
    // cannot be given its second name; nothing is kept then.
    [[nodiscard]] bool Take(const std::string& systemPath) {
        path_ = core::SysPath(systemPath);
        const size_t slash = path_.rfind('/');
        kept_ = path_.substr(0, slash + 1) + "." + path_.substr(slash + 1) + ".previous";
        // A second name left by a writer that was killed is stale.
        if (::unlink(kept_.c_str()) != 0 && errno != ENOENT) return false;
        if (::link(path_.c_str(), kept_.c_str()) == 0) {
            existed_ = true;
        } else if (errno == ENOENT) {
            existed_ = false;
        } else {
            return false;
        }
        taken_ = true;
        return true;
    }

    // Puts back what Take found: the old file under its name again, or no file when there
    // was none. False (errno set) when that fails; the backup is used up either way.
    [[nodiscard]] bool Restore() {
        if (!taken_) return true;
        taken_ = false;
        if (existed_) return ::rename(kept_.c_str(), path_.c_str()) == 0;
        return ::unlink(path_.c_str()) == 0 || errno == ENOENT;
    }

private:
    std::string path_;
    std::string kept_;
    bool existed_ = false;
    bool taken_ = false;
};

}  // namespace varo::dhcp
