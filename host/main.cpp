// varo-webapi: the web-API host program. `call` answers one request from the command
// line, `serve` answers requests over HTTP; both load the module the same way.
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"

namespace varo::host {

void PrintReason(const std::string& reason) {
    std::string line = reason;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    std::cerr << "varo-webapi: " << line << std::endl;
}

}  // namespace varo::host

int main(int argc, char** argv) {
    using namespace varo::host;
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string command = args.empty() ? "" : args.front();
    if (!args.empty()) args.erase(args.begin());
    if (command == "call") return RunCall(std::move(args));
    if (command == "serve") return RunServe(std::move(args));
    PrintReason(
        "usage: varo-webapi call [--root DIR] [--module PATH] API VERSION METHOD [PARAMS_JSON]"
        " | varo-webapi serve [--root DIR] [--module PATH] [--listen ADDR:PORT]");
    return kExitNoCall;
}
