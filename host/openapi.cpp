// The OpenAPI document: the parameter table of the DHCP server module's methods and the
// conversion of the module's API table and that parameter table into OpenAPI 3.1. The
// document is built on each call from the table the host loaded, so a row the module adds
// shows up without an edit here (documented as taking any parameter object until it gets
// its row below).
#include "openapi.h"

#include <json/json.h>

#include <memory>

namespace varo::host {

namespace {

constexpr char kServer[] = "VARO.Core.Network.DHCPServer";
constexpr char kWpad[] = "VARO.Core.Network.DHCPServer.WPAD";
constexpr char kReservation[] = "VARO.Core.Network.DHCPServer.Reservation";
constexpr char kClientList[] = "VARO.Core.Network.DHCPServer.ClientList";
constexpr char kHostname[] = "VARO.Core.Network.DHCPClient.Hostname";
constexpr char kClientID[] = "VARO.Core.Network.DHCPClient.ClientID";
constexpr char kClassID[] = "VARO.Core.Network.DHCPClient.ClassID";
constexpr char kOption[] = "VARO.Core.Network.DHCPClient.Option";

// The server "set" templates are those the handler matches (every member required); a
// request carries the "ipv4" part, the "ipv6" part or both.
constexpr char kServerSetParams[] = R"([
  {"ifname": "string", "ipv4": {"enable": "bool", "begin": "string", "end": "string",
    "prefix": "uint", "gateway": "string", "dns1": "string", "dns2": "string",
    "domain": "string", "lease": "uint", "use_host_dns": "bool"}},
  {"ifname": "string", "ipv6": {"enable": "bool", "type": "string", "prefix": "string",
    "begin": "string", "end": "string", "gateway": "string", "dns1": "string",
    "dns2": "string", "prefer_life_time": "uint", "valid_life_time": "uint",
    "use_host_dns": "bool"}}])";
constexpr char kServerSetExample[] = R"({"ifname": "eth0", "ipv4": {"enable": true,
  "begin": "192.168.1.10", "end": "192.168.1.99", "prefix": 24, "gateway": "192.168.1.1",
  "dns1": "192.168.1.1", "dns2": "", "domain": "lan", "lease": 86400,
  "use_host_dns": false}})";
constexpr char kNullAnswer[] = R"({"success":true,"data":null})";
constexpr char kIfname[] = R"({"ifname": "string"})";
constexpr char kEth0[] = R"({"ifname": "eth0"})";

const std::vector<MethodDoc> kMethodDocs = {
    {kServer, 1, "get", "The DHCP server configuration of every interface that has one", "{}", "{}",
     R"({"success":true,"data":{"data":[]}})"},
    {kServer, 1, "set", "Store the IPv4 and/or IPv6 server configuration of one interface",
     kServerSetParams, kServerSetExample, kNullAnswer},
    {kServer, 2, "set", "As version 1, run as a polled task of the host", kServerSetParams,
     kServerSetExample, kNullAnswer},
    {kServer, 1, "delete", "Remove the server configuration of one interface", kIfname, kEth0,
     kNullAnswer},
    {kServer, 2, "delete", "As version 1, run as a polled task of the host", kIfname, kEth0,
     kNullAnswer},
    {kWpad, 1, "get", "Whether the interface hands out a WPAD URL (option 252), and which", kIfname,
     kEth0, R"({"success":true,"data":{"enable":false,"url":""}})"},
    {kWpad, 1, "set", "Switch the WPAD option of one interface and set its URL",
     R"({"ifname": "string", "enable": "bool?", "url": "string?"})",
     R"({"ifname": "eth0", "enable": true, "url": "http://wpad.lan/wpad.dat"})", kNullAnswer},
    {kReservation, 1, "get", "The IPv4 address reservations", "{}", "{}",
     R"({"success":true,"data":{"reservationList":[]}})"},
    {kReservation, 2, "get", "The IPv4 and IPv6 address reservations", "{}", "{}",
     R"({"success":true,"data":{"reservationList":{"ipv4":[],"ipv6":[]}}})"},
    {kReservation, 1, "set",
     "Replace every reservation: elements with \"mac\" (IPv4) or \"clid\" (IPv6), \"ip\" and "
     "an optional \"hostname\"",
     R"({"reservationData": "array<object>"})",
     R"({"reservationData": [{"mac": "02:00:00:00:00:01", "ip": "192.168.1.20",
        "hostname": "printer"}]})",
     kNullAnswer},
    {kClientList, 1, "list", "The IPv4 leases of one interface, or of every one (\"all\")", kIfname,
     R"({"ifname": "all"})", R"({"success":true,"data":{"clientList":[]}})"},
    {kClientList, 2, "list", "The IPv4 and IPv6 leases of one interface, or of every one", kIfname,
     R"({"ifname": "all"})", R"({"success":true,"data":{"clientList":{"ipv4":[],"ipv6":[]}}})"},
    {kClientList, 1, "delete_devices",
     "Remove the leases of the given clients (MAC addresses, DHCPv6 client identifiers); "
     "4300 while dnsmasq has written no lease file",
     R"({"ipv4": "array<string>?", "ipv6": "array<string>?"})",
     R"({"ipv4": ["02:00:00:00:00:01"]})",
     R"({"success":false,"error":{"code":4300,"data":null}})"},
    {kHostname, 1, "get", "The host name the device's DHCP client sends", kIfname, kEth0,
     R"({"success":true,"data":{"hostname":""}})"},
    {kHostname, 1, "set", "Set the host name the device's DHCP client sends",
     R"({"ifname": "string", "hostname": "string"})", R"({"ifname": "eth0", "hostname": "nas"})",
     kNullAnswer},
    {kClientID, 1, "get", "The client identifier the device's DHCP client sends", kIfname, kEth0,
     R"({"success":true,"data":{"clientID":""}})"},
    {kClientID, 1, "set", "Set the client identifier the device's DHCP client sends",
     R"({"ifname": "string", "clientID": "string"})",
     R"({"ifname": "eth0", "clientID": "01:02:00:00:00:00:01"})", kNullAnswer},
    {kClassID, 1, "get", "The class identifier the device's DHCP client sends", kIfname, kEth0,
     R"({"success":true,"data":{"classID":""}})"},
    {kClassID, 1, "set", "Set the class identifier the device's DHCP client sends",
     R"({"ifname": "string", "classID": "string"})", R"({"ifname": "eth0", "classID": "storage"})",
     kNullAnswer},
    {kOption, 1, "get", "The option setting of the device's DHCP client", kIfname, kEth0,
     R"({"success":true,"data":{"option":""}})"},
    {kOption, 1, "set", "Set the option setting of the device's DHCP client",
     R"({"ifname": "string", "option": "string"})", R"({"ifname": "eth0", "option": "default"})",
     kNullAnswer},
};

Json::Value Parse(const char* text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    const std::string s(text);
    if (!reader->parse(s.data(), s.data() + s.size(), &value, &errors)) return Json::Value();
    return value;
}

bool IsReadingMethod(const std::string& method) { return method == "get" || method == "list"; }

// The JSON Schema of one type word of the parameter language.
Json::Value WordSchema(std::string word) {
    Json::Value schema(Json::objectValue);
    if (word.rfind("array<", 0) == 0 && word.back() == '>') {
        schema["type"] = "array";
        schema["items"] = WordSchema(word.substr(6, word.size() - 7));
        return schema;
    }
    if (word == "bool") {
        schema["type"] = "boolean";
    } else if (word == "uint") {
        schema["type"] = "integer";
        schema["minimum"] = 0;
        schema["maximum"] = Json::UInt(4294967295u);
    } else if (word == "int") {
        schema["type"] = "integer";
    } else if (word == "double") {
        schema["type"] = "number";
    } else {
        // "string", "array", "object" are JSON Schema's own type names.
        schema["type"] = word;
    }
    return schema;
}

std::string StripOptional(const std::string& word, bool& optional) {
    optional = !word.empty() && word.back() == '?';
    return optional ? word.substr(0, word.size() - 1) : word;
}

// The JSON Schema of one object of the parameter language.
Json::Value ObjectSchema(const Json::Value& format) {
    Json::Value schema(Json::objectValue);
    schema["type"] = "object";
    Json::Value properties(Json::objectValue);
    Json::Value required(Json::arrayValue);
    for (const std::string& name : format.getMemberNames()) {
        const Json::Value& member = format[name];
        bool optional = false;
        if (member.isObject()) {
            properties[name] = ObjectSchema(member);
        } else {
            properties[name] = WordSchema(StripOptional(member.asString(), optional));
        }
        if (!optional) required.append(name);
    }
    schema["properties"] = properties;
    if (!required.empty()) schema["required"] = required;
    return schema;
}

Json::Value ParamsSchema(const MethodDoc* doc) {
    if (doc == nullptr) {
        Json::Value any(Json::objectValue);
        any["type"] = "object";
        any["description"] = "parameters of this method are not documented";
        return any;
    }
    const Json::Value params = Parse(doc->params);
    if (!params.isArray()) return ObjectSchema(params);
    Json::Value schema(Json::objectValue);
    schema["type"] = "object";
    Json::Value anyOf(Json::arrayValue);
    for (const Json::Value& format : params) anyOf.append(ObjectSchema(format));
    schema["anyOf"] = anyOf;
    return schema;
}

Json::Value Ref(const std::string& name) {
    Json::Value ref(Json::objectValue);
    ref["$ref"] = "#/components/schemas/" + name;
    return ref;
}

Json::Value JsonContent(const Json::Value& schema, const Json::Value& example) {
    Json::Value media(Json::objectValue);
    media["schema"] = schema;
    if (!example.isNull()) media["examples"]["example"]["value"] = example;
    Json::Value content(Json::objectValue);
    content["application/json"] = media;
    return content;
}

Json::Value Responses(const MethodDoc* doc, bool get) {
    Json::Value responses(Json::objectValue);
    Json::Value ok(Json::objectValue);
    ok["description"] = "the handler's answer, success or error";
    ok["content"] = JsonContent(Ref("Answer"), doc ? Parse(doc->answer) : Json::Value());
    responses["200"] = ok;
    const auto refusal = [&](const char* status, const char* text) {
        Json::Value r(Json::objectValue);
        r["description"] = text;
        r["content"] = JsonContent(Ref("ErrorAnswer"), Json::Value());
        responses[status] = r;
    };
    refusal("400", "the parameters are not a JSON object, or the request is malformed");
    refusal("401", "serve has a token file and the request carries no matching bearer token");
    refusal("403", "a request from a web page of another site");
    refusal("404", "unknown API, version or method");
    if (get) {
        refusal("405", "GET of a changing method");
    } else {
        refusal("413", "a body over 1 MiB");
    }
    refusal("431", "request headers over 16 KiB");
    refusal("503", "too many connections open");
    return responses;
}

Json::Value Operation(const APITableEntry& row, const MethodDoc* doc, bool get) {
    const std::string id = std::string(row.api) + "_v" + std::to_string(row.version) + "_" +
                           row.method + (get ? "_query" : "");
    Json::Value op(Json::objectValue);
    op["operationId"] = id;
    op["summary"] = doc ? doc->summary : "undocumented method";
    op["tags"].append(row.api);
    const Json::Value schema = ParamsSchema(doc);
    const Json::Value example = doc ? Parse(doc->example) : Json::Value();
    if (get) {
        Json::Value param(Json::objectValue);
        param["name"] = "params";
        param["in"] = "query";
        param["required"] = false;
        param["description"] = "the parameter object as JSON text; {} when left out";
        param["content"] = JsonContent(schema, example);
        op["parameters"].append(param);
    } else {
        Json::Value body(Json::objectValue);
        body["required"] = false;
        body["description"] = "the parameter object; an empty body is {}";
        body["content"] = JsonContent(schema, example);
        op["requestBody"] = body;
    }
    op["responses"] = Responses(doc, get);
    return op;
}

Json::Value Components() {
    return Parse(R"({
"securitySchemes": {"token": {"type": "http", "scheme": "bearer",
  "description": "the token of serve's --token-file, when it has one"}},
"schemas": {
  "Answer": {"oneOf": [{"$ref": "#/components/schemas/SuccessAnswer"},
                       {"$ref": "#/components/schemas/ErrorAnswer"}]},
  "SuccessAnswer": {"type": "object", "required": ["success", "data"],
    "properties": {"success": {"const": true}, "data": {}}},
  "ErrorAnswer": {"type": "object", "required": ["success", "error"],
    "properties": {"success": {"const": false},
      "error": {"type": "object", "required": ["code", "data"],
        "properties": {"code": {"type": "integer"}, "data": {}}}}}}})");
}

Json::Value HostPaths() {
    return Parse(R"({
  "/webapi/openapi.json": {"get": {"operationId": "openapi", "summary": "This document",
    "security": [],
    "responses": {"200": {"description": "the OpenAPI document",
      "content": {"application/json": {"schema": {"type": "object"}}}}}}},
  "/metrics": {"get": {"operationId": "metrics", "security": [],
    "summary": "Leases, reservations, pools and the service check in the Prometheus text format",
    "responses": {"200": {"description": "Prometheus text format 0.0.4",
      "content": {"text/plain": {"schema": {"type": "string"}}}}}}}})");
}

}  // namespace

const std::vector<MethodDoc>& MethodDocs() { return kMethodDocs; }

const MethodDoc* FindMethodDoc(const std::string& api, int64_t version, const std::string& method) {
    for (const MethodDoc& doc : kMethodDocs)
        if (api == doc.api && version == doc.version && method == doc.method) return &doc;
    return nullptr;
}

std::string RequiredFormat(const Json::Value& format) {
    if (!format.isObject()) return {};
    // Rebuilt by value: the required members only, nested objects in the same way.
    const auto strip = [](const auto& self, const Json::Value& in) -> Json::Value {
        Json::Value out(Json::objectValue);
        for (const std::string& name : in.getMemberNames()) {
            const Json::Value& member = in[name];
            if (member.isObject()) {
                out[name] = self(self, member);
                continue;
            }
            bool optional = false;
            const std::string word = StripOptional(member.asString(), optional);
            if (!optional) out[name] = word.rfind("array<", 0) == 0 ? "array" : word;
        }
        return out;
    };
    return VARO::ToCompactJson(strip(strip, format));
}

std::string OpenApiDocument(const APITableEntry* table) {
    Json::Value doc(Json::objectValue);
    doc["openapi"] = "3.1.0";
    doc["info"]["title"] = "varo-webapi";
    doc["info"]["version"] = "1";
    doc["info"]["description"] =
        "The web API of the DHCP server module. Every handler answer comes with HTTP 200; "
        "requests that reach no handler get an error answer whose code is the HTTP status.";
    // The token is asked for only when serve runs with --token-file.
    doc["security"] = Parse(R"([{}, {"token": []}])");
    doc["paths"] = HostPaths();
    for (const APITableEntry* row = table; row && row->api; ++row) {
        const MethodDoc* methodDoc = FindMethodDoc(row->api, row->version, row->method);
        const std::string path = std::string("/webapi/") + row->api + "/" +
                                 std::to_string(row->version) + "/" + row->method;
        Json::Value& item = doc["paths"][path];
        item["post"] = Operation(*row, methodDoc, false);
        if (IsReadingMethod(row->method)) item["get"] = Operation(*row, methodDoc, true);
    }
    doc["components"] = Components();
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, doc);
}

}  // namespace varo::host
