// `varo-webapi call [--root DIR] [--module PATH] API VERSION METHOD [PARAMS_JSON]`: one
// handler call from the command line. The answer is one line of JSON on standard output;
// the exit status tells success (0), an error answer (1) or that no call was made (2). An
// error answer carries the reason the handler logged (module.h, HandlerAnswer).
#include <stdio.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "commands.h"
#include "module.h"
#include "options.h"

namespace varo::host {

int RunCall(std::vector<std::string> args) {
    CommonOptions options;
    std::string error;
    if (!TakeOptions(args, false, options, error)) {
        PrintReason(error);
        return kExitNoCall;
    }
    if (args.size() < 3 || args.size() > 4) {
        PrintReason(
            "usage: varo-webapi call [--root DIR] [--module PATH] API VERSION METHOD "
            "[PARAMS_JSON]");
        return kExitNoCall;
    }
    int version = 0;
    if (!ParseVersion(args[1], version)) {
        PrintReason("bad version " + args[1]);
        return kExitNoCall;
    }
    Json::Value params;
    if (!ParseParams(args.size() == 4 ? args[3] : "{}", params, error)) {
        PrintReason(error);
        return kExitNoCall;
    }

    SetUpProcess(options);
    Module module;
    if (!module.Load(options.module.empty() ? DefaultModulePath() : options.module, error)) {
        PrintReason(error);
        return kExitNoCall;
    }
    const APITableEntry* row = module.Find(args[0], version, args[2], error);
    if (!row) {
        PrintReason(error);
        return kExitNoCall;
    }
    const HandlerAnswer answer = AnswerRow(*row, params);
    std::cout << answer.Line() << std::endl;
    return answer.response.IsSuccess() ? kExitSuccess : kExitErrorAnswer;
}

}  // namespace varo::host
