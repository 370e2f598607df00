// A call's log lines and the reason made of them (see handler_log.h).
#include "handler_log.h"

#include <varo/core.h>

#include <cctype>

namespace varo::host {

namespace {

bool IsNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}

// "dhcp_base:123 text" -> "text"; a line without such a prefix stays as it is.
std::string_view WithoutSource(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_'))
        ++i;
    if (i == 0 || i >= line.size() || line[i] != ':') return line;
    const size_t digits = ++i;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
    if (i == digits || i >= line.size() || line[i] != ' ') return line;
    return line.substr(i + 1);
}

// `text` with "ROOT/x" shown as "/x" and ROOT alone as "/", where ROOT starts a path (not
// inside a longer one) and ends at a slash or at the end of a name.
std::string ShowSystemPaths(std::string_view text, std::string_view root) {
    std::string out;
    size_t done = 0;
    for (size_t at = text.find(root); !root.empty() && at != std::string_view::npos;
         at = text.find(root, at + 1)) {
        const size_t end = at + root.size();
        const bool starts = at == 0 || !(IsNameChar(text[at - 1]) || text[at - 1] == '/');
        const bool slash = end < text.size() && text[end] == '/';
        const bool whole = end == text.size() || !IsNameChar(text[end]);
        if (!starts || at < done || !(slash || whole)) continue;
        out.append(text.substr(done, at - done));
        if (!slash) out += '/';
        done = end;
    }
    out.append(text.substr(done));
    return out;
}

}  // namespace

void HandlerLog::Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
}

std::vector<std::string> HandlerLog::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

HandlerLog* CurrentHandlerLog() { return dynamic_cast<HandlerLog*>(VARO::CurrentCallContext()); }

std::string RefusalReason(const std::vector<std::string>& lines, std::string_view root) {
    std::string reason;
    for (const std::string& line : lines) {
        if (!reason.empty()) reason += "; ";
        reason += ShowSystemPaths(WithoutSource(line), root);
    }
    return reason;
}

std::string MappedRoot() {
    std::string root = varo::core::SysPath("/");
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
}

}  // namespace varo::host
