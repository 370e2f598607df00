// Exclusive and shared locks on a lock file, with flock(2): the lock belongs to the open
// file description, so it excludes other processes and other descriptors of this one,
// and it is dropped by the kernel when the holder dies, so a crash never leaves a stale
// lock behind. LockWithRetries is the one waiting loop over the single try, for every
// caller that waits for a holder. Lock files are their owner's alone (OpenLockFile): any
// account that can open one can hold its lock for as long as it likes.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "varo/core.h"

extern "C" {

int VLIBCFileLockByFile(const char* path, int exclusive, int* fd) {
    if (fd == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *fd = -1;
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    varo::core::UniqueFd lockFd = varo::core::OpenLockFile(path);
    if (!lockFd) return -1;
    int rc;
    do {
        rc = ::flock(lockFd.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno == EWOULDBLOCK ? 0 : -1;
    *fd = lockFd.release();
    return 1;
}

int VLIBCFileUnlockByFile(int fd) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    const int rc = ::flock(fd, LOCK_UN);
    const int closed = ::close(fd);
    return rc == 0 && closed == 0 ? 1 : -1;
}

}  // extern "C"

namespace varo::core {

UniqueFd OpenLockFile(const std::string& systemPath) {
    UniqueFd fd(
        ::open(SysPath(systemPath).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fd;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return UniqueFd();
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        errno = EPERM;
        return UniqueFd();
    }
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0) return UniqueFd();
    return fd;
}

FileLock::~FileLock() { Unlock(); }

int FileLock::Unlock() {
    if (fd_ < 0) return 1;
    const int rc = VLIBCFileUnlockByFile(fd_);
    fd_ = -1;
    return rc;
}

FileLock LockWithRetries(const char* systemPath, int tries, std::chrono::milliseconds pause,
                         LockRetry retry, int* error) {
    int lastError = 0;
    for (int i = 0; i < tries; ++i) {
        int fd = -1;
        const int rc = VLIBCFileLockByFile(systemPath, 1, &fd);
        if (rc == 1) {
            if (error) *error = 0;
            return FileLock(fd);
        }
        if (rc < 0) {
            lastError = errno;
            if (retry == LockRetry::WhileHeld) break;
        }
        std::this_thread::sleep_for(pause);
    }
    if (error) *error = lastError;
    return FileLock();
}

}  // namespace varo::core
