// varo-webapi: the web-API host program. `call` answers one request from the command
// line, `serve` answers requests over HTTP; both load the module the same way.
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"

namespace varo::host {

// Writes one line to standard error, whatever the reason holds: both line-end characters become
// blanks, so a reason with several lines still reaches a caller reading by line as one message.
void PrintReason(const std::string& reason) {
    std::string line = reason;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    std::cerr << "varo-webapi: " << line << std::endl;
}

}  // namespace varo::host

namespace {

#ifndef VARO_VERSION
// Used when the build defines no version. Either way it must be a string literal, because
// --version joins it to the literals beside it at compile time.
#define VARO_VERSION "unknown"
#endif

// The text of --help, in the layout help2man reads (usage, options, exit status).
constexpr char kHelp[] =
    R"(Usage: varo-webapi call [--root DIR] [--module PATH] API VERSION METHOD [PARAMS_JSON]
  or:  varo-webapi serve [--root DIR] [--module PATH] [--listen ADDR:PORT|unix:PATH] [OPTIONS]
  or:  varo-webapi --help | --version
Answer the DHCP service's web-API calls: "call" makes one call and prints its JSON answer
on one line; "serve" answers the same calls over HTTP (POST /webapi/API/VERSION/METHOD with
the JSON parameter object as body; GET with ?params=JSON for "get" and "list"), the API
document at /webapi/openapi.json and the administration page's files.

Options of both commands:
  --root DIR             system root: every system path is taken under DIR (as VARO_SYSROOT);
                         without it and VARO_SYSROOT, an installed program uses the services'
                         root /var/lib/varo-dhcpserver
  --module PATH          the web-API module to load (default: the one beside the program,
                         ../lib/libwebapi-DHCPServer.so, or its versioned name .so.1 where
                         only that is installed)

Options of serve:
  --listen ADDR:PORT     address to listen on (default 127.0.0.1:8080; port 0: a free one,
                         announced on standard error); needs --token-file, or --no-token
                         for a loopback address
  --listen unix:PATH     listen on a Unix socket of mode 0660 instead: who may connect is
                         said by its group (no token needed)
  --socket-group GROUP   the group of that socket (default: the process's own)
  --token-file FILE      API requests must carry "Authorization: Bearer TOKEN" with the
                         token in FILE; when FILE does not exist a random token is written
                         there (mode 0600; its place is announced, never the token). A FILE
                         other users may read or change is refused
  --no-token             serve a loopback address without a token: every account of the
                         machine can then change the DHCP service (a demo)
  --web DIR              the administration page's files (default: the installed ones)
  --request-timeout SEC  time a connection has for each whole request, from the moment it
                         waits for one (default 10)
  --max-connections N    connections open at once; more are answered 503 (default 1000)
  --access-log           one line per request on standard error: method, path, status,
                         time taken, bytes answered
  --help                 show this help and exit
  --version              show the version and exit

SIGTERM or SIGINT stops serve: requests in flight are answered (for at most 10 s), then
it exits.

Exit status:
  0  call: a success answer; serve: stopped by a signal; --help, --version
  1  call: an error answer
  2  no call was made or serve could not start: bad arguments, unknown API, version or
     method, parameters that cannot be read, module not loadable, address not usable
)";

}  // namespace

// Picks the command by the first argument alone: "--help" and "--version" are answered here,
// "call" and "serve" get the remaining arguments and give the exit status, and anything else ends
// in the usage line. An option placed before the command, as in "--root DIR call", is therefore
// not recognized.
int main(int argc, char** argv) {
    using namespace varo::host;
    std::vector<std::string> args(argv + 1, argv + argc);
    // A copy, since args is changed below before command is compared again. Without arguments it
    // is empty and matches no command, which leads to the usage line.
    const std::string command = args.empty() ? "" : args.front();
    // Help that was asked for goes to standard output and counts as success, unlike the usage line
    // at the end, which goes to standard error.
    if (command == "--help") {
        std::cout << kHelp;
        return kExitSuccess;
    }
    if (command == "--version") {
        std::cout << "varo-webapi " VARO_VERSION "\n";
        return kExitSuccess;
    }
    // The command word goes, so for "call --root DIR ..." RunCall starts at "--root". The test is
    // needed because erasing begin() of an empty vector is undefined.
    if (!args.empty()) args.erase(args.begin());
    if (command == "call") return RunCall(std::move(args));
    if (command == "serve") return RunServe(std::move(args));
    // One string without line ends, so PrintReason leaves it unchanged. The pieces after the first
    // begin with a blank, which keeps the words apart when they are joined.
    PrintReason(
        "usage: varo-webapi call [--root DIR] [--module PATH] API VERSION METHOD [PARAMS_JSON]"
        " | varo-webapi serve [--root DIR] [--module PATH] [--listen ADDR:PORT|unix:PATH]"
        " [OPTIONS]");
    return kExitNoCall;
}
