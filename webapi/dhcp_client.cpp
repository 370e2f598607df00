// The DHCP client settings: the table of the four settings, the checks of a "set" value
// and the one DhcpClient call of each request.
#include "dhcp_client.h"

#include <varo/core.h>

#include <memory>

#include "dhcp_log.h"

namespace varo::webapi::dhcpclient {

namespace {

// A client setting goes out as one DHCP option (host name, client identifier, vendor class),
// whose data is at most 255 bytes; a longer value could never be sent as it is.
constexpr size_t kMaxValueBytes = 255;

bool IsHostname(const std::string& name) {
    return !HasEmbeddedNul(name) && BlVLIBIsHostname(name.c_str()) != 0;
}

bool IsValidValue(const Setting& setting, const VARO::APIParameter<std::string>& value) {
    if (value.IsInvalid() || value.Get().size() > kMaxValueBytes) return false;
    return !setting.isValid || value.Get().empty() || setting.isValid(value.Get());
}

std::unique_ptr<Client> MakeClient() { return varo::net::DI<Client>::Make(nullptr); }

}  // namespace

// One member per line: the rows read as the table they are.
// clang-format off
const Setting kHostname{"hostname",
                        &Client::GetHostname,
                        &Client::SetHostname,
                        &IsHostname,
                        "bad host name",
                        "Failed to get hostname",
                        "Failed to hostname"};
const Setting kClientID{"clientID",
                        &Client::GetClientID,
                        &Client::SetClientID,
                        nullptr,
                        "bad client ID",
                        "Failed to get client id",
                        "Failed to set client Id"};
const Setting kClassID{"classID",
                       &Client::GetClassID,
                       &Client::SetClassID,
                       nullptr,
                       "bad class ID",
                       "Failed to get class id",
                       "Failed to set class Id"};
const Setting kOption{"option",
                      &Client::GetOption,
                      &Client::SetOption,
                      nullptr,
                      "bad dhcp client option",
                      "Failed to get options",
                      "Failed to set options"};
// clang-format on

Outcome<GetRequest> ParseGet(const Setting& setting, const VARO::APIRequest& request) {
    Outcome<std::string> ifname = InterfaceParam(request);
    if (!ifname.ok()) return ifname.refusal();
    return GetRequest{&setting, std::move(ifname).value()};
}

Outcome<Json::Value> Get(const GetRequest& request) {
    const Setting& setting = *request.setting;
    Json::Value answer;
    try {
        const std::unique_ptr<Client> client = MakeClient();
        answer[setting.member] = ((*client).*setting.get)(request.ifname);
    } catch (const std::exception& e) {
        VARO_LOG_ERR("%s: %s", setting.getFailed, e.what());
        return Failed();
    }
    return answer;
}

Outcome<SetRequest> ParseSet(const Setting& setting, const VARO::APIRequest& request) {
    Outcome<std::string> ifname = InterfaceParam(request);
    if (!ifname.ok()) return ifname.refusal();
    const auto value = request.GetAndCheckString(setting.member, VARO::PARAM_OPTIONAL, nullptr);
    if (!IsValidValue(setting, value)) {
        VARO_LOG_ERR("%s", setting.badValue);
        return BadParam();
    }
    return SetRequest{&setting, std::move(ifname).value(), value.Get()};
}

Outcome<> Set(const SetRequest& request) {
    const Setting& setting = *request.setting;
    try {
        const std::unique_ptr<Client> client = MakeClient();
        ((*client).*setting.set)(request.ifname, request.value);
    } catch (const std::exception& e) {
        VARO_LOG_ERR("%s: %s", setting.setFailed, e.what());
        return Failed();
    }
    return Done{};
}

}  // namespace varo::webapi::dhcpclient
