// The device's own DHCP client settings per interface, stored by the network library's
// DhcpClient. The eight methods share two patterns, "get" and "set", and differ only in
// the DhcpClient operation, the parameter/answer member and their log texts, kept in one
// table row per setting. Each request makes one DhcpClient, calls one operation on it and
// destroys it before answering.
#pragma once

#include <json/json.h>
#include <varo/net.h>
#include <varo/webapi.h>

#include <string>

#include "request.h"

namespace varo::webapi::dhcpclient {

using Client = varo::net::internal::DhcpClient;

// One setting: its member and operations, the check of its "set" value, its log texts.
struct Setting {
    const char* member;  // value parameter of "set" and answer member of "get"
    std::string (Client::*get)(const std::string& ifname);
    void (Client::*set)(const std::string& ifname, const std::string& value);
    bool (*isValid)(const std::string& value);  // check of a non-empty "set" value, or null
    const char* badValue;                       // "set": the value is refused
    const char* getFailed;                      // followed by ": " and what()
    const char* setFailed;
};

extern const Setting kHostname;
extern const Setting kClientID;
extern const Setting kClassID;
extern const Setting kOption;

struct GetRequest {
    const Setting* setting;
    std::string ifname;
};
struct SetRequest {
    const Setting* setting;
    std::string ifname;
    std::string value;
};

// "get": the "ifname" (see InterfaceParam).
Outcome<GetRequest> ParseGet(const Setting& setting, const VARO::APIRequest& request);
// {member: value}; a library failure is logged and refused.
Outcome<Json::Value> Get(const GetRequest& request);
// "set": the "ifname", then the setting's string member of at most 255 bytes; empty means
// unset and is always accepted, else the setting's check decides. A refused value is logged.
Outcome<SetRequest> ParseSet(const Setting& setting, const VARO::APIRequest& request);
// Stores the value; a library failure is logged and refused.
Outcome<> Set(const SetRequest& request);

}  // namespace varo::webapi::dhcpclient
