// WPAD: "get" answers an interface's switch and URL from its settings (falling back to
// the server-wide ones); "set" writes the settings and the option fragment, then restarts
// the service. The interface name and the URL are checked before anything is read or
// written, so that neither can change a path or what dnsmasq reads from the line.
#pragma once

#include <json/json.h>

#include <string>

#include "request.h"
#include "wpad_settings.h"

namespace varo::webapi::wpad {

// The "ifname" both methods begin with: a non-empty string (refused, logged, otherwise)
// that is a safe file and tag name.
Outcome<std::string> ParseIfname(const Json::Value& params);
// "get": {"enable": bool, "url": text}.
Outcome<Json::Value> Read(const std::string& ifname);

struct SetRequest {
    std::string ifname;
    varo::dhcp::WpadChange change;
};
// "set": the interface, then "enable" and "url", each optional. Other JSON types convert
// by the JSON library's rules; the ones it cannot convert (objects, arrays, a string as
// "enable") are refused instead of throwing, and so is a URL that IsSafeUrl refuses.
Outcome<SetRequest> ParseSet(const Json::Value& params);
// Settings file, fragment, restart; a failure is logged and refused with its description.
Outcome<> Write(const SetRequest& request);

}  // namespace varo::webapi::wpad
