// Lease-entry policies: how one lease or reservation becomes a JSON entry and where the
// entry goes. Version 1 handlers use LeaseV4Only (IPv4 entries in one array, identifier
// under "mac"); version 2 handlers use LeaseV4V6 ({"ipv4": [...], "ipv6": [...]},
// identifier under "clid"). Exported because the handler templates instantiated with
// them are exported.
#pragma once

#include <json/json.h>

#include <string>
#include <utility>

#include "varo/export.h"

class VARO_EXPORT LeaseV4Only {
public:
    LeaseV4Only();
    void operator()(const std::string& identifier, const std::string& ip,
                    const std::string& hostname, const std::string& expire, std::string ifname);
    const Json::Value& Result() const { return result_; }
    // Moves the entries out, for the answer that consumes the policy.
    Json::Value TakeResult() && { return std::move(result_); }

private:
    Json::Value result_;
};

class VARO_EXPORT LeaseV4V6 {
public:
    LeaseV4V6();
    void operator()(const std::string& identifier, const std::string& ip,
                    const std::string& hostname, const std::string& expire, std::string ifname);
    const Json::Value& Result() const { return result_; }
    // Moves the entries out, for the answer that consumes the policy.
    Json::Value TakeResult() && { return std::move(result_); }

private:
    Json::Value result_;
};
