// Reservations: the records of the static-host file as JSON. "get" turns each stored
// record into an entry through the version's lease policy; "set" replaces the whole file
// and restarts the service. "set" refuses, before anything is written, every element
// whose line dnsmasq would refuse or read as something else than the reservation asked:
// one refused line would stop the whole DHCP service.
#pragma once

#include <json/json.h>
#include <varo/webapi.h>

#include <string>
#include <utility>
#include <vector>

#include "request.h"
#include "varodhcp.h"

namespace varo::webapi::reservation {

using Records = std::vector<varo::dhcp::StaticFileRecord>;

// The stored reservations; a file that cannot be read is logged and refused.
Outcome<Records> Load();

// "get": {"reservationList": entries}, each stored record made an entry by `Policy`.
template <class Policy>
Outcome<Json::Value> List() {
    return Load().AndThen([](const Records& records) -> Outcome<Json::Value> {
        Policy policy;
        for (const varo::dhcp::StaticFileRecord& record : records)
            policy(record.identifier, record.ip, record.hostname, std::string(), std::string());
        Json::Value data(Json::objectValue);
        data["reservationList"] = std::move(policy).TakeResult();
        return data;
    });
}

// "set": the "reservationData" array; refused, logged, when it is absent or no array.
Outcome<Json::Value> ParseSet(const VARO::APIRequest& request);
// Counts the rules of each family against the device's limit (6630 / 6631 when over),
// checks every element, then saves the stored records the system owns followed by the
// request's reservations and restarts the service. Nothing is written unless every check
// passes; a save whose static placeholder cannot be rebuilt fails ("Can not save DHCP
// static file") with the file put back, and nothing is restarted; a restart that fails
// (4300, "Failed to restart DHCP SERVER") puts the file and the placeholder back and runs
// the service script again on them.
Outcome<> Replace(const Json::Value& elements);

}  // namespace varo::webapi::reservation
