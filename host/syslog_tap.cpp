// The host program's tap on the system log: the program defines the four entry points that
// a module's syslog call may reach (syslog, vsyslog and the fortified __syslog_chk and
// __vsyslog_chk), exported from the executable (syslog_tap.list) so that a module loaded
// with dlopen binds to them before the C library. Each keeps the formatted line in the log
// of the call its thread runs (handler_log.h), when there is one, and then hands the very
// same arguments on to the C library's function, so every line reaches the system log and,
// through LOG_PERROR, standard error exactly as before. Part of the program only: tests
// have their own capture (tests/support/syslog_capture.cpp). <syslog.h> is not included:
// with fortified builds it defines syslog itself.
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>

#include <cerrno>

#include "handler_log.h"

namespace {

using VsyslogFn = void (*)(int, const char*, va_list);
using VsyslogChkFn = void (*)(int, int, const char*, va_list);

struct NextSyslog {
    VsyslogFn vsyslog = nullptr;
    VsyslogChkFn vsyslogChk = nullptr;
};

// The C library's functions: the next definitions after this program's.
const NextSyslog& Next() {
    static const NextSyslog next = [] {
        NextSyslog n;
        n.vsyslog = reinterpret_cast<VsyslogFn>(dlsym(RTLD_NEXT, "vsyslog"));
        n.vsyslogChk = reinterpret_cast<VsyslogChkFn>(dlsym(RTLD_NEXT, "__vsyslog_chk"));
        return n;
    }();
    return next;
}

// Keeps the line of `format` and `ap` in the current call's log; `ap` is left for the
// caller, and errno as it was, since the C library formats "%m" from it again.
void Keep(const char* format, va_list ap) {
    varo::host::HandlerLog* log = varo::host::CurrentHandlerLog();
    if (!log || !format) return;
    const int saved = errno;
    va_list copy;
    va_copy(copy, ap);
    char small[512];
    const int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string line;
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        line.assign(small, static_cast<size_t>(n));
    } else if (n > 0) {
        line.resize(static_cast<size_t>(n));
        errno = saved;
        va_copy(copy, ap);
        vsnprintf(line.data(), line.size() + 1, format, copy);
        va_end(copy);
    }
    log->Add(std::move(line));
    errno = saved;
}

void Forward(int priority, const char* format, va_list ap) {
    if (Next().vsyslog) Next().vsyslog(priority, format, ap);
}

void ForwardChk(int priority, int flag, const char* format, va_list ap) {
    if (Next().vsyslogChk) {
        Next().vsyslogChk(priority, flag, format, ap);
    } else {
        Forward(priority, format, ap);
    }
}

}  // namespace

#define VARO_TAP_EXPORT __attribute__((visibility("default")))

extern "C" {

VARO_TAP_EXPORT void vsyslog(int priority, const char* format, va_list ap) {
    Keep(format, ap);
    Forward(priority, format, ap);
}

VARO_TAP_EXPORT void syslog(int priority, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    Keep(format, ap);
    Forward(priority, format, ap);
    va_end(ap);
}

VARO_TAP_EXPORT void __vsyslog_chk(int priority, int flag, const char* format, va_list ap) {
    Keep(format, ap);
    ForwardChk(priority, flag, format, ap);
}

VARO_TAP_EXPORT void __syslog_chk(int priority, int flag, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    Keep(format, ap);
    ForwardChk(priority, flag, format, ap);
    va_end(ap);
}

}  // extern "C"
