// The system-log lines a handler writes while it answers one call, and the reason an error
// answer carries made of them. The module logs through syslog alone; the host program taps
// syslog (syslog_tap.cpp) and hands every line to RecordHandlerLogLine, which keeps it in
// the log of the call that the logging thread runs. A call's log is the thread's call
// context of the web-API host layer, which a polled task takes over from its caller, so a
// line belongs to its own request whichever of the engine's threads or of the tasks wrote
// it. Every line still goes to the system log and standard error as before.
#pragma once

#include <varo/webapi.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace varo::host {

// The lines logged for one call, in the order they were written. A polled task adds to it
// from its own thread, so adding and reading take a lock.
class HandlerLog final : public VARO::CallContext {
public:
    void Add(std::string line);
    std::vector<std::string> Lines() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Makes `log` the call context of this thread while it lives; the previous one after.
class HandlerLogScope {
public:
    explicit HandlerLogScope(HandlerLog& log) : previous_(VARO::SetCurrentCallContext(&log)) {}
    ~HandlerLogScope() { VARO::SetCurrentCallContext(previous_); }
    HandlerLogScope(const HandlerLogScope&) = delete;
    HandlerLogScope& operator=(const HandlerLogScope&) = delete;

private:
    VARO::CallContext* const previous_;
};

// The log of the call this thread runs, or null when it runs none.
[[nodiscard]] HandlerLog* CurrentHandlerLog();

// The reason of an error answer: `lines` joined with "; ", each without its "unit:line "
// prefix, with every path under `root` (the system root as it is mapped, without a trailing
// slash; empty for the real root) shown as the system path. Empty without lines.
[[nodiscard]] std::string RefusalReason(const std::vector<std::string>& lines,
                                        std::string_view root);

// The system root in force ($VARO_SYSROOT as the core library maps it): "" for the real one.
[[nodiscard]] std::string MappedRoot();

}  // namespace varo::host
