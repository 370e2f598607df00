// dhcp-control: the service script's door to the DHCP service that systemd runs. The service
// script runs as the API's own unprivileged user, which may neither restart a system unit nor
// send a DHCP release from a server's port; a socket-activated helper of the package
// (varo-dhcp-control.socket, open to the API's group only) does those few acts for it. This
// program is the helper's client: it sends one verb, waits for the helper's answer and hands
// it on as an exit status and a reason.
//
//   dhcp-control [--socket PATH] restart | reload | stop | release WAIT_MS | log LINES
//
// The helper's text (a failure's reason, the lines of a log) goes to standard error.
// Exit status 0 when the helper answered "ok"; 1 when it answered "failed", with its reason on
// standard error; 2 when no answer could be had (no helper listening, a broken answer).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <varo/core.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr char kDefaultSocket[] = VARO_CONTROL_SOCKET;
// The helper's answer is a status line and a few lines of reason: more is a broken answer.
constexpr size_t kMaxAnswer = 64 * 1024;

int Usage() {
    std::fprintf(stderr,
                 "usage: dhcp-control [--socket PATH] restart | reload | stop | release WAIT_MS | log LINES\n");
    return 2;
}

int NoAnswer(const std::string& socketPath, const char* what) {
    std::fprintf(stderr, "dhcp-control: %s %s: %s\n", what, socketPath.c_str(),
                 std::strerror(errno));
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath = kDefaultSocket;
    int arg = 1;
    if (arg + 1 < argc && std::strcmp(argv[arg], "--socket") == 0) {
        socketPath = argv[arg + 1];
        arg += 2;
    }
    if (arg >= argc || argc - arg > 2) return Usage();
    std::string request = argv[arg];
    if (arg + 1 < argc) request.append(" ").append(argv[arg + 1]);
    request.push_back('\n');

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) return Usage();
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    varo::core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return NoAnswer(socketPath, "no socket for");
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return NoAnswer(socketPath, "cannot reach the DHCP service's helper at");
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent,
                                 MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return NoAnswer(socketPath, "cannot send to");
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fd.get(), SHUT_WR);

    // The answer ends when the helper closes the connection.
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return NoAnswer(socketPath, "no answer from");
        if (n == 0) break;
        answer.append(buffer, static_cast<size_t>(n));
        if (answer.size() > kMaxAnswer) {
            errno = EMSGSIZE;
            return NoAnswer(socketPath, "an answer too long from");
        }
    }
    const size_t eol = answer.find('\n');
    const std::string status = answer.substr(0, eol);
    std::string reason = eol == std::string::npos ? "" : answer.substr(eol + 1);
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    if (!reason.empty()) std::fprintf(stderr, "%s\n", reason.c_str());
    if (status == "ok") return 0;
    if (status == "failed") return 1;
    errno = EPROTO;
    return NoAnswer(socketPath, "a broken answer from");
}
