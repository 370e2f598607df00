// The host program's commands. Each returns the process exit status.
#pragma once

#include <string>
#include <vector>

namespace varo::host {

// Exit statuses of `call`: success answer, error answer, no call made.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitErrorAnswer = 1;
inline constexpr int kExitNoCall = 2;

int RunCall(std::vector<std::string> args);
int RunServe(std::vector<std::string> args);

// Prints "varo-webapi: <reason>" as one line on standard error.
void PrintReason(const std::string& reason);

}  // namespace varo::host
