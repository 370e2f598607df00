// Captures every system-log line of the process. The module never opens the log itself,
// so interposing the four entry points that glibc's headers may route a call to is
// enough: syslog, vsyslog and the fortified __syslog_chk / __vsyslog_chk.
#include <stdarg.h>
#include <stdio.h>

#include <mutex>

#include "test_support.h"

namespace {

std::mutex gMutex;
std::vector<varo::test::LogLine>& Lines() {
    static std::vector<varo::test::LogLine> lines;
    return lines;
}

void Record(int priority, const char* format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    const int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) vsnprintf(text.data(), text.size() + 1, format, ap);
    std::lock_guard<std::mutex> lock(gMutex);
    Lines().push_back({priority, std::move(text)});
}

// "unit:123 text" -> "unit:N text"; other texts stay as they are.
std::string NormalizeLineNumber(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return text;
    size_t i = colon + 1;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == colon + 1 || i >= text.size() || text[i] != ' ') return text;
    return text.substr(0, colon + 1) + "N" + text.substr(i);
}

}  // namespace

extern "C" {

VARO_TEST_EXPORT void vsyslog(int priority, const char* format, va_list ap) {
    Record(priority, format, ap);
}

VARO_TEST_EXPORT void syslog(int priority, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    Record(priority, format, ap);
    va_end(ap);
}

VARO_TEST_EXPORT void __vsyslog_chk(int priority, int, const char* format, va_list ap) {
    Record(priority, format, ap);
}

VARO_TEST_EXPORT void __syslog_chk(int priority, int, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    Record(priority, format, ap);
    va_end(ap);
}

}  // extern "C"

namespace varo::test {

std::vector<LogLine> CapturedLog() {
    std::lock_guard<std::mutex> lock(gMutex);
    return Lines();
}

std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    for (const auto& line : CapturedLog()) out.push_back(NormalizeLineNumber(line.text));
    return out;
}

void ClearLog() {
    std::lock_guard<std::mutex> lock(gMutex);
    Lines().clear();
}

}  // namespace varo::test
