// The OpenAPI document: the documentation rows of the DHCP server module's methods and the
// conversion of the module's API table, the methods' parameter descriptions (api_params.h)
// and those rows into OpenAPI 3.1. The document is built from the table the host loaded, so
// a row the module adds shows up without an edit here (documented as taking any parameter
// object until it gets its rows).
#include "openapi.h"

#include <json/json.h>

#include <memory>

#include "api_params.h"
#include "conditional_writes.h"

namespace varo::host {

namespace {

using namespace varo::api;  // the API names and parameter descriptions

// The example answer of the methods that return nothing. It goes with a null schema name in the
// last column of a row: AnswerSchema then types "data" as "null", so this example fits the schema
// beside it.
constexpr char kNull[] = R"({"success":true,"data":null})";

// Examples of the demo root (system/demo-seed.sh).
constexpr char kServerSetExample[] = R"({"ifname": "eth1", "ipv4": {"enable": true,
  "begin": "10.0.1.10", "end": "10.0.1.49", "prefix": 24, "gateway": "10.0.1.1",
  "dns1": "10.0.1.1", "dns2": "", "domain": "lab.lan", "lease": 3600, "use_host_dns": false}})";
// The parameters of the methods that act on one interface; the rows share these texts, so a change
// here changes the request example of every row that names it.
constexpr char kEth0[] = R"({"ifname": "eth0"})";
constexpr char kEth1[] = R"({"ifname": "eth1"})";
// The example answer of the server "get". It has to stay valid JSON, since Parse() turns a broken
// text into null and JsonContent() then drops the example without a word. The second entry has no
// "ipv6" on purpose of the format: the ServerEntry schema requires only "ifname", so an interface
// with one part is a complete entry.
constexpr char kServerList[] = R"({"success":true,"data":{"data":[{"ifname":"eth0","ipv4":{
  "begin":"192.168.50.100","dns1":"192.168.50.1","dns2":"0.0.0.0","domain":"demo.lan",
  "enable":true,"end":"192.168.50.199","gateway":"192.168.50.1","lease":86400,"prefix":24,
  "use_host_dns":false},"ipv6":{"begin":"fd00:50::100","dns1":"fd00:50::1","dns2":"::",
  "enable":true,"end":"fd00:50::1ff","gateway":"fd00:50::1","prefer_life_time":3600,
  "prefix":"fd00:50::","type":"stateful","use_host_dns":false,"valid_life_time":7200}},
  {"ifname":"eth1","ipv4":{"begin":"10.0.1.10","dns1":"10.0.1.1","dns2":"0.0.0.0",
  "domain":"lab.lan","enable":true,"end":"10.0.1.19","gateway":"10.0.1.1","lease":3600,
  "prefix":24,"use_host_dns":false}}]}})";
// The entries show the three forms that the Expire schema allows: "0,23,53" is 0 days, 23 hours
// and 53 minutes left, "expired" is a lease that has ended, and "unlimited" is a client on its
// reserved address.
constexpr char kClientsV1[] = R"({"success":true,"data":{"clientList":[
  {"expire":"0,23,53","hostname":"laptop","ip":"192.168.50.101","mac":"02:00:00:50:01:01"},
  {"expire":"0,3,2","hostname":"phone","ip":"192.168.50.102","mac":"02:00:00:50:01:02"},
  {"expire":"expired","hostname":"old-tv","ip":"192.168.50.150","mac":"02:00:00:50:01:50"},
  {"expire":"unlimited","hostname":"nas-backup","ip":"192.168.50.20","mac":"02:00:00:50:00:20"}]}})";
// The IPv4 clients are those of the version 1 example, so the two can be compared: version 2
// splits the list by family and gives the identifier as "clid" where version 1 has "mac". The DUID
// of the IPv6 entry shows why the member is no longer named after a MAC address.
constexpr char kClientsV2[] = R"({"success":true,"data":{"clientList":{"ipv4":[
  {"clid":"02:00:00:50:01:01","expire":"0,23,53","hostname":"laptop","ip":"192.168.50.101"},
  {"clid":"02:00:00:50:01:02","expire":"0,3,2","hostname":"phone","ip":"192.168.50.102"},
  {"clid":"02:00:00:50:01:50","expire":"expired","hostname":"old-tv","ip":"192.168.50.150"},
  {"clid":"02:00:00:50:00:20","expire":"unlimited","hostname":"nas-backup","ip":"192.168.50.20"}],
  "ipv6":[{"clid":"00:01:00:01:2c:3d:4e:60:02:00:00:50:01:30","expire":"0,1,56",
  "hostname":"tablet","ip":"fd00:50::130"}]}}})";

// A row is API, version, method, summary, description, example parameters, example answer, and the
// name of the schema of "data" (null when the answer's data is null). API, version and method are
// the key, and FindMethodDoc() takes the first row that matches, so a second row with the same key
// would have no effect. The schema name must exist under "schemas" in Components(): Ref() builds
// the reference from the text alone, and nothing here checks that it leads anywhere. The two
// examples must be valid JSON, or they are missing from the document.
const std::vector<MethodDoc> kMethodDocs = {
    {kServer, 1, "get", "The DHCP server configuration of every interface that has one",
     "Every interface with a stored configuration, in byte order of its name, with its IPv4 "
     "part, its IPv6 part or both.",
     "{}", kServerList, "ServerList"},
    {kServer, 1, "set", "Store the IPv4 and/or IPv6 server configuration of one interface",
     "The request carries the \"ipv4\" part, the \"ipv6\" part or both; a part that does not "
     "match its template is left out as long as the other one matches (4302 with both "
     "explanations when neither does). Both parts are checked before either is stored; a "
     "value the network library refuses answers 4300 with the reason. Where the root serves on "
     "this machine, the host first checks a switched-on IPv4 range against the interface's "
     "networks (see /webapi/device/interfaces; \"planned_interface\": true for an interface "
     "not on the device yet).",
     kServerSetExample, kNull, nullptr},
    {kServer, 2, "set", "Store the server configuration of one interface, as a polled task",
     "As version 1, run by the host as a polled background task.", kServerSetExample, kNull,
     nullptr},
    {kServer, 1, "delete", "Remove the server configuration of one interface",
     "Removes both parts; 4302 without \"ifname\".", kEth1, kNull, nullptr},
    {kServer, 2, "delete", "Remove the server configuration of one interface, as a polled task",
     "As version 1, run by the host as a polled background task.", kEth1, kNull, nullptr},
    {kWpad, 1, "get", "The WPAD URL (option 252) the interface hands out",
     "Whether the interface hands out a WPAD URL in DHCP option 252, and which.", kEth0,
     R"({"success":true,"data":{"enable":true,"url":"http://192.168.50.1/wpad.dat"}})", "Wpad"},
    {kWpad, 1, "set", "Switch the WPAD option of one interface and set its URL",
     "A member left out keeps its stored value; the service is restarted with the new "
     "option.",
     R"({"ifname": "eth0", "enable": true, "url": "http://192.168.50.1/proxy.pac"})", kNull,
     nullptr},
    {kReservation, 1, "get", "The IPv4 address reservations",
     "The IPv4 reservations, each with the client's MAC address.", "{}",
     R"({"success":true,"data":{"reservationList":[{"hostname":"nas-backup",
       "ip":"192.168.50.20","mac":"02:00:00:50:00:20"}]}})",
     "ReservationListV1"},
    {kReservation, 2, "get", "The IPv4 and IPv6 address reservations",
     "The reservations by family, each with the client's identifier under \"clid\".", "{}",
     R"({"success":true,"data":{"reservationList":{"ipv4":[{"clid":"02:00:00:50:00:20",
       "hostname":"nas-backup","ip":"192.168.50.20"}],"ipv6":[{
       "clid":"00:01:00:01:2c:3d:4e:5f:02:00:00:50:00:30","hostname":"printer",
       "ip":"fd00:50::30"}]}}})",
     "ReservationListV2"},
    {kReservation, 1, "set", "Replace every reservation",
     "The list replaces the stored reservations as a whole. Each element has \"mac\" (IPv4) "
     "or \"clid\" (IPv6), \"ip\" and an optional \"hostname\"; 6630 or 6631 past the rule "
     "limit of a family, 4302 for an element the checks refuse (nothing is stored then).",
     R"({"reservationData": [
       {"mac": "02:00:00:50:00:20", "ip": "192.168.50.20", "hostname": "nas-backup"},
       {"clid": "00:01:00:01:2c:3d:4e:5f:02:00:00:50:00:30", "ip": "fd00:50::30",
        "hostname": "printer"},
       {"mac": "02:00:00:50:01:01", "ip": "192.168.50.21", "hostname": "laptop"}]})",
     kNull, nullptr},
    {kClientList, 1, "list", "The IPv4 leases of one interface, or of every one",
     "The IPv4 leases and reserved clients with their remaining time; with \"all\" each entry "
     "also names its interface. An empty list while the service is switched off.",
     kEth0, kClientsV1, "ClientListV1"},
    {kClientList, 2, "list", "The IPv4 and IPv6 leases of one interface, or of every one",
     "As version 1, by family, the identifier under \"clid\".", kEth0, kClientsV2, "ClientListV2"},
    {kClientList, 1, "delete_devices", "Remove the leases of the given clients",
     "Stops the service, removes the clients' leases from the lease log and dnsmasq's lease "
     "file, and starts it again, so their next request gets a new lease.",
     R"({"ipv4": ["02:00:00:50:01:50"]})", kNull, nullptr},
    {kHostname, 1, "get", "The host name the device's DHCP client sends",
     "The host name the device's own DHCP client sends on the interface; empty for none.", kEth0,
     R"({"success":true,"data":{"hostname":""}})", "Hostname"},
    {kHostname, 1, "set", "Set the host name the device's DHCP client sends",
     "Stores the host name the device's own DHCP client sends on the interface.",
     R"({"ifname": "eth0", "hostname": "nas"})", kNull, nullptr},
    {kClientID, 1, "get", "The client identifier the device's DHCP client sends",
     "The client identifier the device's own DHCP client sends on the interface.", kEth0,
     R"({"success":true,"data":{"clientID":""}})", "ClientID"},
    {kClientID, 1, "set", "Set the client identifier the device's DHCP client sends",
     "Stores the client identifier the device's own DHCP client sends on the interface.",
     R"({"ifname": "eth0", "clientID": "01:02:00:00:00:00:01"})", kNull, nullptr},
    {kClassID, 1, "get", "The class identifier the device's DHCP client sends",
     "The vendor class identifier the device's own DHCP client sends on the interface.", kEth0,
     R"({"success":true,"data":{"classID":""}})", "ClassID"},
    {kClassID, 1, "set", "Set the class identifier the device's DHCP client sends",
     "Stores the vendor class identifier the device's own DHCP client sends.",
     R"({"ifname": "eth0", "classID": "storage"})", kNull, nullptr},
    {kOption, 1, "get", "The option setting of the device's DHCP client",
     "The option setting of the device's own DHCP client on the interface.", kEth0,
     R"({"success":true,"data":{"option":""}})", "Option"},
    {kOption, 1, "set", "Set the option setting of the device's DHCP client",
     "Stores the option setting of the device's own DHCP client on the interface.",
     R"({"ifname": "eth0", "option": "default"})", kNull, nullptr},
};

// One line per API: the tag of its operations.
struct ApiTag {
    // Must be the very name the module's table uses: Operation() tags an operation with row.api,
    // and a reader of the document joins the two by this text.
    const char* api;
    // Shown as the text of the group, so it describes the API as a whole and not one of its
    // methods.
    const char* description;
};
// The order here is the order of the groups in the document's tag list. An API of the table
// without an entry still has its operations tagged with its name; only the description of the
// group is missing then.
constexpr ApiTag kApiTags[] = {
    {kServer, "The per-interface IPv4 and IPv6 DHCP server configuration"},
    {kWpad, "The WPAD URL each interface hands out in DHCP option 252"},
    {kReservation, "Fixed addresses per MAC address (IPv4) or DHCPv6 client identifier (IPv6)"},
    {kClientList, "The DHCP server's clients with the remaining time of their leases"},
    {kHostname, "The host name the device's own DHCP client sends"},
    {kClientID, "The client identifier the device's own DHCP client sends"},
    {kClassID, "The vendor class identifier the device's own DHCP client sends"},
    {kOption, "The option setting of the device's own DHCP client"},
};
// HostPaths() spells this name out in the "tags" of each of its operations, so a change here has
// to be made in that text too, or the host's pages lose their group.
constexpr char kHostTag[] = "varo-webapi";

// Turns the JSON texts of this code into values. A text that does not parse gives a null value and
// no error, and the callers go on with it: an example is left out, a format becomes an object
// without members, and the host's paths are simply absent. After an edit of one of the texts, look
// for its part in the finished document.
Json::Value Parse(const char* text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    // The reader wants the begin and the end of the text; the string holds both for the length of
    // the call.
    const std::string s(text);
    if (!reader->parse(s.data(), s.data() + s.size(), &value, &errors)) return Json::Value();
    return value;
}

// Decides by the exact name, and three things hang on it: whether a method also gets a GET form,
// whether its ETag is described as the tag read or the tag left behind, and whether it takes
// If-Match and can answer 412. A reading method with another name would be documented as a write,
// with POST only.
bool IsReadingMethod(const std::string& method) { return method == "get" || method == "list"; }


// Takes the mark of an optional member off a type word: "string?" gives "string" with `optional`
// true, "uint" stays "uint" with `optional` false. `optional` is set on every call, so a value
// from an earlier word does not survive.
std::string StripOptional(const std::string& word, bool& optional) {
    // The test for an empty word has to come first, because back() of an empty string is
    // undefined.
    optional = !word.empty() && word.back() == '?';
    return optional ? word.substr(0, word.size() - 1) : word;
}

// ---- request schemas from the parameter descriptions ------------------------------------

class SchemaMaker {
public:
    // Keeps the pointer and copies nothing, so the rules must outlive the maker. ParamsSchema()
    // and ServerPartSchema() hold to this by using their maker only within the call.
    SchemaMaker(const MemberRule* rules, size_t count) : rules_(rules), count_(count) {}

    // The JSON Schema of one object of the parameter language; `path` is the dotted path of
    // the object ("" for the parameter object itself).
    Json::Value Object(const Json::Value& format, const std::string& path) const {
        // Built as an object from the start, so a format without members still gives an object
        // schema with an empty "properties" and not null.
        Json::Value schema(Json::objectValue);
        schema["type"] = "object";
        Json::Value properties(Json::objectValue);
        Json::Value required(Json::arrayValue);
        // The names come in the sorted order of the JSON object, not in the order the format's
        // text has them, so "properties" and "required" come out the same however the format is
        // laid out.
        for (const std::string& name : format.getMemberNames()) {
            const Json::Value& member = format[name];
            // The path is what the rules are looked up by. Inside "ipv4" the caller passes
            // "ipv4.", so "begin" becomes "ipv4.begin"; inside the objects of a list
            // "reservationData" it passes "reservationData[].", so "ip" becomes
            // "reservationData[].ip".
            const std::string at = path + name;
            // Only a type word can carry the question mark, so a nested object or a list of
            // objects keeps this false and ends up in "required".
            bool optional = false;
            if (member.isObject()) {
                // The dot is added here and not in the callee, so that the members of the
                // outermost object, whose path is empty, get no leading dot.
                properties[name] = Object(member, at + ".");
            } else if (member.isArray() && member.size() == 1 && member[0].isObject()) {
                // A list of objects is written in a format as an array holding one object, the
                // pattern for each element. Other arrays have no meaning in a format: they would
                // fall through to the branch for words, where asString() cannot convert them.
                Json::Value array(Json::objectValue);
                array["type"] = "array";
                // The brackets mark the step from the list to its elements, so a rule can address
                // the list ("name") and a member of its elements ("name[].member") separately.
                array["items"] = Object(member[0], at + "[].");
                properties[name] = array;
            } else {
                // Word() gets the bare type, and StripOptional() sets `optional` on the way, which
                // the line that fills "required" reads further down.
                properties[name] = Word(StripOptional(member.asString(), optional), at);
            }
            // Comes after the member's schema is in place, because the rule adds to it and may
            // replace what the type gave: a "uint" starts with the minimum 0, and a rule with the
            // minimum 1 overwrites that. For a list of objects the rule lands on the list itself.
            Apply(at, properties[name]);
            // A member is required unless its word says otherwise, so leaving out the question
            // mark in a format makes the document demand the member.
            if (!optional) required.append(name);
        }
        schema["properties"] = properties;
        // Left out when nothing is required. NeedsBody() relies on this: it only asks whether
        // "required" is there and does not look inside.
        if (!required.empty()) schema["required"] = required;
        return schema;
    }

private:
    // The JSON Schema of one type word at `path`.
    Json::Value Word(const std::string& word, const std::string& path) const {
        // Words can be nested: an array word holds the word of its elements, and this method calls
        // itself for that until a plain type is left.
        Json::Value schema(Json::objectValue);
        // rfind() with position 0 tests for a prefix only, it does not search the rest of the
        // word. The plain word "array" has no angle bracket, so it goes on to the last branch and
        // gives an array of elements of no stated type.
        if (word.rfind("array<", 0) == 0 && word.back() == '>') {
            schema["type"] = "array";
            // Cuts out what stands between the brackets: 6 characters of "array<" in front and one
            // ">" behind. For "array<string>", 13 characters long, that is substr(6, 6), which is
            // "string". For "array<array<uint>>", 18 long, it is substr(6, 11), the inner
            // "array<uint>", handled by the next call.
            schema["items"] = Word(word.substr(6, word.size() - 7), path + "[]");
            // The rule of the elements has to be applied here, because Object() knows only the
            // path of the member and applies the rule of the array itself after this returns.
            Apply(path + "[]", schema["items"]);
            return schema;
        }
        // The short words of the parameter language differ from the names JSON Schema uses, so
        // each is translated; a word that is handed on untranslated must already be a name JSON
        // Schema knows.
        if (word == "bool") {
            schema["type"] = "boolean";
        } else if (word == "uint") {
            // JSON Schema has no unsigned type, so the range of an unsigned 32-bit number is
            // spelled out as bounds, 0 to 4294967295. A member rule with narrower bounds replaces
            // them, since Apply() runs later on the same schema.
            schema["type"] = "integer";
            schema["minimum"] = 0;
            schema["maximum"] = Json::UInt(4294967295u);
        } else if (word == "int") {
            // No bounds are given for a signed number; those it has come from its member rule, if
            // there is one.
            schema["type"] = "integer";
        } else if (word == "double") {
            schema["type"] = "number";
        } else {
            // "string", "array", "object" are JSON Schema's own type names.
            schema["type"] = word;
        }
        return schema;
    }

    // The member rule of `path`, if any, written into `schema`.
    void Apply(const std::string& path, Json::Value& schema) const {
        // The loop does not stop at a match. Several rules for one path add up: a later one
        // replaces the description and the bounds of an earlier one, while their "enum" values are
        // collected in one list. No match leaves the schema as the type word made it, without a
        // description.
        for (size_t i = 0; i < count_; ++i) {
            const MemberRule& rule = rules_[i];
            // `path` is a std::string, so this compares the texts. The whole path has to be equal:
            // a rule for "ipv4.begin" does not reach "ipv6.begin" or a bare "begin".
            if (path != rule.member) continue;
            schema["description"] = rule.description;
            // The pattern is optional and null when the rule has none. It is passed on as it is,
            // so it must be written in the regular expression syntax of JSON Schema.
            if (rule.pattern) schema["pattern"] = rule.pattern;
            // kNoBound stands for "not set", so that 0 can be a real bound. When it is set here,
            // what the type word wrote stays as it was.
            if (rule.minimum != kNoBound) schema["minimum"] = Json::Int64(rule.minimum);
            if (rule.maximum != kNoBound) schema["maximum"] = Json::Int64(rule.maximum);
            if (rule.minLength != kNoBound) schema["minLength"] = Json::Int64(rule.minLength);
            if (rule.maxLength != kNoBound) schema["maxLength"] = Json::Int64(rule.maxLength);
            // Without values the loop does not run and no "enum" appears. That matters, because an
            // empty "enum" would be a schema no value can match. The first append makes the array.
            for (size_t v = 0; v < rule.valueCount; ++v) schema["enum"].append(rule.values[v]);
        }
    }

    // Borrowed from the parameter descriptions and not freed here.
    const MemberRule* rules_;
    // The number of rules behind rules_; the array has no end mark, so the two must be passed
    // together.
    size_t count_;
};

// The schema of a method's parameters, used alike for the body of the POST form and for the query
// field of the GET form. The number of formats decides its shape: none described gives any object,
// one gives that object's schema, several give a choice between them.
Json::Value ParamsSchema(const MethodParams* params) {
    // A row of the table without a description still appears in the document. Its schema has no
    // "required", so NeedsBody() answers false for it and the body is documented as optional.
    if (params == nullptr) {
        Json::Value any(Json::objectValue);
        any["type"] = "object";
        any["description"] = "parameters of this method are not documented";
        return any;
    }
    // One set of rules serves all formats of the method. A rule whose path does not occur in a
    // format has no effect on that format's schema.
    const SchemaMaker maker(params->rules, params->ruleCount);
    // A single format is given directly, without an "anyOf" of one element, which keeps
    // "properties" at the top, where ServerPartSchema()'s kind of lookup and most readers of
    // schemas expect it.
    if (params->formatCount == 1) return maker.Object(Parse(params->formats[0]), "");
    Json::Value schema(Json::objectValue);
    // With several formats this is an "anyOf", not a "oneOf": a server "set" may carry the "ipv4"
    // part, the "ipv6" part or both, and a request with both matches both alternatives, which
    // "oneOf" would forbid. The object schemas do not forbid further members, so the other part
    // does no harm to a match.
    schema["type"] = "object";
    for (size_t i = 0; i < params->formatCount; ++i)
        schema["anyOf"].append(maker.Object(Parse(params->formats[i]), ""));
    return schema;
}

// True when a request must carry at least one member.
bool NeedsBody(const Json::Value& schema) {
    // Object() writes "required" only when it has names to put there, so the presence of the
    // member is the whole answer for a method with one format.
    if (schema.isMember("required")) return true;
    // `schema` is const, so looking up an absent "anyOf" gives null and adds nothing to the
    // schema. Null has no elements, so the loop is skipped for a single format and for an
    // undocumented method.
    for (const Json::Value& part : schema["anyOf"])
        if (part.isMember("required")) return true;
    // Reached when no member is required, as with the "get" of the reservations: an empty body
    // then counts as {}.
    return false;
}

// ---- answers ----------------------------------------------------------------------------

Json::Value Ref(const std::string& kind, const std::string& name) {
    // Ref("headers", "StateTag") gives {"$ref": "#/components/headers/StateTag"}. `kind` is a
    // section of Components() and `name` an entry in it. Both go into the reference unescaped, so
    // a name must not contain "/" or "~", which have a meaning of their own in a JSON Pointer.
    Json::Value ref(Json::objectValue);
    ref["$ref"] = "#/components/" + kind + "/" + name;
    return ref;
}

// The "content" of a body, a parameter or an answer, which have the same form in OpenAPI: a media
// type with its schema and, if there is one, an example.
Json::Value JsonContent(const Json::Value& schema, const Json::Value& example) {
    Json::Value media(Json::objectValue);
    media["schema"] = schema;
    // Null means that there is no example, either because the method is not documented or because
    // its text did not parse. The example {} is an empty object and not null, so it is shown for
    // the methods that take no parameters. The missing objects on the way to "value" are made by
    // the lookups.
    if (!example.isNull()) media["examples"]["demo"]["value"] = example;
    Json::Value content(Json::objectValue);
    content["application/json"] = media;
    return content;
}

// The answer of one method: its success answer with the typed data, or an error answer.
Json::Value AnswerSchema(const MethodDoc* doc) {
    // The success form is built first and then offered as one of two forms; the error form is the
    // same for all methods and is only referred to.
    Json::Value success(Json::objectValue);
    success["type"] = "object";
    success["required"] = Parse(R"(["success", "data"])");
    // The fixed value is what tells the two forms apart: ErrorAnswer fixes "success" to false, so
    // an answer can match only one of them, as "oneOf" demands.
    success["properties"]["success"]["const"] = true;
    if (doc == nullptr) {
        // With a description and no type the schema accepts any value, which is all that can be
        // said of a method without a row. "data" itself stays required.
        success["properties"]["data"]["description"] = "not documented";
    } else if (doc->data == nullptr) {
        // The row says that the method has no data, so the member must be there and be null, as in
        // kNull.
        success["properties"]["data"]["type"] = "null";
    } else {
        // The name comes from the row's last column and must be a key of "schemas" in
        // Components().
        success["properties"]["data"] = Ref("schemas", doc->data);
    }
    Json::Value schema(Json::objectValue);
    // Appending to a member that does not exist yet makes it an array, so "oneOf" needs no
    // preparation.
    schema["oneOf"].append(success);
    schema["oneOf"].append(Ref("schemas", "ErrorAnswer"));
    return schema;
}

// Everything one operation can answer. `get` selects the form of the request, GET or POST, while
// `reading` below is a property of the method: a reading method has both forms, so the two are not
// the same thing.
Json::Value Responses(const APITableEntry& row, const MethodDoc* doc, bool get) {
    Json::Value responses(Json::objectValue);
    Json::Value ok(Json::objectValue);
    // Errors of a handler are described under 200 as well, so a client has to look at "success"
    // and cannot rely on the status.
    ok["description"] = "the handler's answer, success or error (every handler answer is 200)";
    // A method without a row gets the loose schema of AnswerSchema() and no example.
    ok["content"] = JsonContent(AnswerSchema(doc), doc ? Parse(doc->answer) : Json::Value());
    // Asked once and used twice, for the ETag header and for 412, so that the two cannot disagree
    // about which APIs have a tag.
    const bool tagged = HasStateTag(row.api);
    const std::string method = row.method;
    const bool reading = IsReadingMethod(method);
    // A read carries the tag of the state it shows, a write the tag of the state it left. A client
    // can put either into the If-Match of its next write, so it need not read again after its own
    // change.
    if (tagged) ok["headers"]["ETag"] = Ref("headers", reading ? "StateTag" : "StateTagAfter");
    // This stores a copy, so whatever belongs to the 200 answer has to be set on `ok` before this
    // line.
    responses["200"] = ok;
    for (const char* status : {"400", "401", "403", "404"})
        responses[status] = Ref("responses", status);
    // Each form has one refusal of its own: only a GET can be aimed at a method that changes
    // something, and the limit on the body's size concerns the POST form, which carries one. The
    // status must be an entry of the refusals in Components().
    responses[get ? "405" : "413"] = Ref("responses", get ? "405" : "413");
    // The same condition under which Operation() offers If-Match, the header that leads to this
    // answer. Since the GET form is made for reading methods only, 412 does not turn up on a GET.
    if (tagged && !reading) responses["412"] = Ref("responses", "412");
    // The limits on headers and connections apply before a method matters, so both forms list
    // them.
    responses["431"] = Ref("responses", "431");
    responses["503"] = Ref("responses", "503");
    return responses;
}

// An identifier that code generators can use as a name: "VARO.Core.Network.DHCPServer.WPAD"
// version 1 "get" -> "DHCPServer_WPAD_v1_get".
std::string OperationId(const APITableEntry& row, bool get) {
    // Works on a copy of the name, since the prefix is cut off in place.
    std::string api = row.api;
    constexpr char kCommon[] = "VARO.Core.Network.";
    // Removes the prefix only from the start of the name. sizeof counts the ending NUL too, 19
    // bytes for the 18 characters, hence the 1 that is taken off. An API with another prefix keeps
    // its full name.
    if (api.rfind(kCommon, 0) == 0) api.erase(0, sizeof kCommon - 1);
    // The version is part of the name because versions of one method are separate operations, and
    // "_query" keeps the GET form apart from the POST form: OpenAPI wants each operationId to be
    // unique in the document. The GET form of the example above is "DHCPServer_WPAD_v1_get_query".
    std::string id =
        api + "_v" + std::to_string(row.version) + "_" + row.method + (get ? "_query" : "");
    // Dots and other marks become underscores. The cast is needed because isalnum() is undefined
    // for a negative char. Names that differ only in such marks would end up with the same
    // identifier.
    for (char& c : id)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return id;
}

// Describes one row in one of its two forms. `params` and `doc` are looked up separately and
// either may be null: without `doc` the texts are general and there are no examples, without
// `params` the schema takes any object. OpenApiDocument() calls this with `get` true for reading
// methods only.
Json::Value Operation(const APITableEntry& row, const MethodParams* params, const MethodDoc* doc,
                      bool get) {
    Json::Value op(Json::objectValue);
    op["operationId"] = OperationId(row, get);
    op["summary"] = doc ? doc->summary : "undocumented method";
    // The first part is made a std::string so that the second can be added to it; two plain
    // literals cannot be joined with a plus.
    op["description"] =
        std::string(doc ? doc->description : "A method of the loaded module.") +
        (get ? " The GET form of the POST operation, for reading: the parameter object in the "
               "params query field."
             : "");
    // The full name of the API, not the shortened one of the operationId, since this has to equal
    // the name in kApiTags.
    op["tags"].append(row.api);
    // Schema and example are made once and placed below, in the query field or in the body, so
    // both forms of a method describe the same parameters.
    const Json::Value schema = ParamsSchema(params);
    const Json::Value example = doc ? Parse(doc->example) : Json::Value();
    // A GET has no body here, so the whole parameter object travels as JSON text in a single query
    // field, and not as one field per member.
    if (get) {
        Json::Value param(Json::objectValue);
        param["name"] = "params";
        param["in"] = "query";
        param["required"] = false;
        param["description"] = "the parameter object as JSON text; {} when left out";
        // A parameter described by "content" holds its value as text of that media type. With
        // "schema" in its place, OpenAPI would have the object spread over the query by its own
        // style rules, which is another format.
        param["content"] = JsonContent(schema, example);
        op["parameters"].append(param);
    } else {
        Json::Value body(Json::objectValue);
        // Follows from the schema: true for a method that needs an "ifname", false for one whose
        // members may all be absent.
        body["required"] = NeedsBody(schema);
        body["description"] = "the parameter object; an empty body is {}";
        body["content"] = JsonContent(schema, example);
        op["requestBody"] = body;
    }
    // Keep this condition equal to the one for 412 in Responses(), or the document would offer the
    // header without its answer or the answer without its cause. "parameters" does not exist yet
    // on a POST operation; the append makes it.
    if (HasStateTag(row.api) && !IsReadingMethod(row.method))
        op["parameters"].append(Ref("parameters", "IfMatch"));
    op["responses"] = Responses(row, doc, get);
    return op;
}

// The answers of the server configuration's "get", from the "set" description: the same
// members, every one present.
Json::Value ServerPartSchema(const char* format, const char* part) {
    // std::size() works only while kServerSetRules is visible as an array; for a pointer this
    // would not compile, so the count cannot go wrong unnoticed.
    const SchemaMaker maker(kServerSetRules, std::size(kServerSetRules));
    // The schema of the whole request is made first and the part taken out of it afterwards.
    // Started on the part alone, the paths would read "begin" in place of "ipv4.begin", and they
    // would no longer be the paths the request's schema is built with, so the rules would not be
    // found in the same way.
    Json::Value schema = maker.Object(Parse(format), "")["properties"][part];
    // Tells the families apart by the fourth character, the '4' or '6' of "ipv4" and "ipv6", so
    // `part` must be one of these two names. The text replaces the description that a rule of the
    // request may have given the part.
    schema["description"] = std::string("the interface's ") + (part[3] == '4' ? "IPv4" : "IPv6") +
                            " server configuration";
    return schema;
}

Json::Value Components() {
    // The delimiter "json" is needed: the text contains a closing parenthesis followed by a quote,
    // as in "(on 412)", and a raw string without a delimiter would end there. These names are the
    // targets of Ref() and of the references in HostPaths(), so renaming one means changing both.
    Json::Value components = Parse(R"json({
"securitySchemes": {"token": {"type": "http", "scheme": "bearer",
  "description": "the token of serve's --token-file, when it has one"}},
"headers": {
  "StateTag": {"description": "a strong tag of the API's stored state (what its newest \"get\" answers to {}; for the WPAD option, to the same \"ifname\"): the same for every version's \"get\", changed exactly when a \"get\" would answer differently. Send it back in If-Match with a write.",
    "schema": {"type": "string", "pattern": "^\"[0-9a-f]+\"$"}},
  "StateTagAfter": {"description": "the tag of the stored state this write left (on success), or of the current state (on 412)",
    "schema": {"type": "string", "pattern": "^\"[0-9a-f]+\"$"}}},
"parameters": {
  "IfMatch": {"name": "If-Match", "in": "header", "required": false,
    "description": "write only if the API's stored state (for the WPAD option: that of the interface the write names) still has this tag (the ETag of a \"get\"); otherwise 412 and nothing is written. Without it the write goes ahead as it always did.",
    "schema": {"type": "string"}}},
"schemas": {
  "ErrorCode": {"description": "why the request was refused",
    "oneOf": [
      {"type": "integer", "const": 4300, "description": "the operation failed: a library call threw, a file could not be opened, read, written or locked, the service script refused or could not apply the configuration; also the code of a 412 answer"},
      {"type": "integer", "const": 4302, "description": "a parameter is missing, malformed or refused"},
      {"type": "integer", "const": 6630, "description": "too many IPv4 reservation rules"},
      {"type": "integer", "const": 6631, "description": "too many IPv6 reservation rules"},
      {"type": "integer", "const": 400, "description": "the parameters are not a JSON object, or hold what no handler should see (invalid UTF-8, nesting past 64 levels, NUL, numbers past 64 bits), or the request is malformed"},
      {"type": "integer", "const": 401, "description": "serve has a token and the request carries no matching bearer token"},
      {"type": "integer", "const": 403, "description": "a request a page of another site makes, or one through a DNS name (a Host that is neither an address nor localhost)"},
      {"type": "integer", "const": 404, "description": "unknown API, version, method or path"},
      {"type": "integer", "const": 405, "description": "GET of a method that changes something"},
      {"type": "integer", "const": 413, "description": "a body over 1 MiB"},
      {"type": "integer", "const": 431, "description": "request headers over 16 KiB"},
      {"type": "integer", "const": 500, "description": "the request failed in the host"},
      {"type": "integer", "const": 503, "description": "too many connections open"},
      {"type": "integer", "const": 507, "description": "the device history's disk is full"}]},
  "ErrorAnswer": {"type": "object", "required": ["success", "error"],
    "properties": {"success": {"const": false},
      "error": {"type": "object", "required": ["code", "data"],
        "properties": {
          "code": {"$ref": "#/components/schemas/ErrorCode"},
          "data": {"description": "the method's documented error data: null, {\"desc\": text} or a text (server \"set\": the two template mismatches joined by a comma)",
            "oneOf": [{"type": "null"}, {"type": "string"},
              {"type": "object", "required": ["desc"], "properties": {"desc": {"type": "string"}}}]},
          "reason": {"type": "string",
            "description": "added by the host to a handler's error answer: the system-log lines the handler wrote for this very request, joined with \"; \", each without its source prefix, paths shown as system paths; absent when it logged nothing"}}}}},
  "Expire": {"description": "the time left of a lease",
    "oneOf": [
      {"type": "string", "pattern": "^[0-9]+,[0-9]+,[0-9]+$", "description": "days, hours and minutes left, \"D,H,M\""},
      {"const": "expired", "description": "the lease has ended"},
      {"const": "unlimited", "description": "the client holds its reserved address"}]},
  "ServerEntry": {"type": "object", "required": ["ifname"],
    "properties": {"ifname": {"type": "string"},
      "ipv4": {"$ref": "#/components/schemas/Server4"},
      "ipv6": {"$ref": "#/components/schemas/Server6"}}},
  "ServerList": {"type": "object", "required": ["data"],
    "properties": {"data": {"type": "array", "items": {"$ref": "#/components/schemas/ServerEntry"},
      "description": "in byte order of the interface name"}}},
  "Wpad": {"type": "object", "required": ["enable", "url"],
    "properties": {"enable": {"type": "boolean"}, "url": {"type": "string"}}},
  "ReservationV1": {"type": "object", "required": ["mac", "ip", "hostname"],
    "properties": {"mac": {"type": "string"}, "ip": {"type": "string"}, "hostname": {"type": "string"}}},
  "ReservationV2": {"type": "object", "required": ["clid", "ip", "hostname"],
    "properties": {"clid": {"type": "string", "description": "MAC address (IPv4) or DHCPv6 client identifier (IPv6)"},
      "ip": {"type": "string"}, "hostname": {"type": "string"}}},
  "ReservationListV1": {"type": "object", "required": ["reservationList"],
    "properties": {"reservationList": {"type": "array", "items": {"$ref": "#/components/schemas/ReservationV1"}}}},
  "ReservationListV2": {"type": "object", "required": ["reservationList"],
    "properties": {"reservationList": {"type": "object", "required": ["ipv4", "ipv6"],
      "properties": {"ipv4": {"type": "array", "items": {"$ref": "#/components/schemas/ReservationV2"}},
                     "ipv6": {"type": "array", "items": {"$ref": "#/components/schemas/ReservationV2"}}}}}},
  "ClientV1": {"type": "object", "required": ["mac", "ip", "hostname", "expire"],
    "properties": {"mac": {"type": "string"}, "ip": {"type": "string"}, "hostname": {"type": "string"},
      "expire": {"$ref": "#/components/schemas/Expire"},
      "ifname": {"type": "string", "description": "the lease's interface, in the list of every interface"}}},
  "ClientV2": {"type": "object", "required": ["clid", "ip", "hostname", "expire"],
    "properties": {"clid": {"type": "string", "description": "MAC address (IPv4) or DHCPv6 client identifier (IPv6)"},
      "ip": {"type": "string"}, "hostname": {"type": "string"},
      "expire": {"$ref": "#/components/schemas/Expire"},
      "ifname": {"type": "string", "description": "the lease's interface, in the list of every interface"}}},
  "ClientListV1": {"type": "object", "required": ["clientList"],
    "properties": {"clientList": {"type": "array", "items": {"$ref": "#/components/schemas/ClientV1"}}}},
  "ClientListV2": {"type": "object", "required": ["clientList"],
    "properties": {"clientList": {"type": "object", "required": ["ipv4", "ipv6"],
      "properties": {"ipv4": {"type": "array", "items": {"$ref": "#/components/schemas/ClientV2"}},
                     "ipv6": {"type": "array", "items": {"$ref": "#/components/schemas/ClientV2"}}}}}},
  "Hostname": {"type": "object", "required": ["hostname"], "properties": {"hostname": {"type": "string"}}},
  "ClientID": {"type": "object", "required": ["clientID"], "properties": {"clientID": {"type": "string"}}},
  "ClassID": {"type": "object", "required": ["classID"], "properties": {"classID": {"type": "string"}}},
  "Option": {"type": "object", "required": ["option"], "properties": {"option": {"type": "string"}}},
  "DeviceFacts": {"type": "object",
    "required": ["address", "family", "ifname", "identifier", "hostname", "expiry", "remaining", "presence", "confirmed_ago", "vendor", "private_address", "first_seen", "last_seen", "address_since"],
    "properties": {"address": {"type": "string"}, "family": {"type": "integer", "enum": [4, 6]},
      "ifname": {"type": "string"}, "identifier": {"type": "string"}, "hostname": {"type": "string"},
      "expiry": {"type": "integer", "description": "the end of the lease, Unix time"},
      "remaining": {"type": ["integer", "null"], "minimum": 0, "description": "seconds until the lease ends when the answer was made, 0 once it has ended; null for the lease of a reserved client (a reservation of its identifier and address), which does not end: the client list's \"unlimited\""},
      "presence": {"type": "string", "enum": ["online", "idle", "offline"]},
      "confirmed_ago": {"type": ["integer", "null"], "description": "seconds since the kernel last confirmed the client reachable"},
      "vendor": {"type": ["string", "null"]},
      "private_address": {"type": "boolean", "description": "the MAC address inside the identifier (an IPv4 lease's, one of another hardware type as 06-02:11:..., or a DUID's of Ethernet) is locally administered"},
      "first_seen": {"type": ["integer", "null"]}, "last_seen": {"type": ["integer", "null"]},
      "address_since": {"type": ["integer", "null"], "description": "since when the device holds this address, Unix time"}}}}})json");
    // A reference into `components`, so the assignments below land in the document's value and not
    // in a copy.
    Json::Value& schemas = components["schemas"];
    // ServerEntry in the text above already refers to Server4 and Server6, which exist only from
    // here on. They are made from the formats of the "set", so a member added there appears in the
    // answer's schema too, without a second description to maintain.
    schemas["Server4"] = ServerPartSchema(kServerV4Format, "ipv4");
    schemas["Server6"] = ServerPartSchema(kServerV6Format, "ipv6");

    // The host's refusals of requests that reach no handler: the code is the HTTP status.
    const struct {
        // The status as text, since the keys of "responses" are strings in OpenAPI. It is also the
        // name that Responses() and HostPaths() refer to.
        const char* status;
        // OpenAPI requires a description for every response, so this must not be left out of a new
        // entry.
        const char* description;
        // A whole error answer as JSON text, parsed below. The code in it equals the status,
        // except for 412, which carries the module's code 4300 and a "reason".
        const char* example;
    } refusals[] = {
        {"400", "a malformed request, or parameters that are not a JSON object",
         R"({"success":false,"error":{"code":400,"data":{"desc":"parameters must be a JSON object"}}})"},
        {"401", "serve has a token file and the request carries no matching bearer token",
         R"({"success":false,"error":{"code":401,"data":{"desc":"this server needs its token: Authorization: Bearer TOKEN"}}})"},
        {"403", "a request from a page of another site, or through a DNS name",
         R"({"success":false,"error":{"code":403,"data":{"desc":"refusing Host \"dhcp.example\": use an address or localhost"}}})"},
        {"404", "unknown API, version, method or path",
         R"({"success":false,"error":{"code":404,"data":{"desc":"no such path /webapi/x"}}})"},
        {"405", "GET of a method that changes something: use POST",
         R"({"success":false,"error":{"code":405,"data":{"desc":"method set changes something: use POST"}}})"},
        {"412",
         "If-Match named a state that is no longer the stored one: nothing was written; "
         "the ETag header names the current state",
         R"({"success":false,"error":{"code":4300,"data":null,"reason":"The stored data changed since it was read"}})"},
        {"413", "a body over 1 MiB",
         R"({"success":false,"error":{"code":413,"data":{"desc":"request body over 1048576 bytes"}}})"},
        {"431", "request headers over 16 KiB",
         R"({"success":false,"error":{"code":431,"data":{"desc":"request headers over 16384 bytes"}}})"},
        {"503", "too many connections open: try again later",
         R"({"success":false,"error":{"code":503,"data":{"desc":"too many connections: try again later"}}})"},
    };
    // Each entry becomes a shared response that the operations refer to by its status, so the
    // wording and the example of a refusal are kept in one place. A status that an operation
    // refers to must be listed above.
    for (const auto& refusal : refusals) {
        Json::Value response(Json::objectValue);
        response["description"] = refusal.description;
        response["content"] = JsonContent(Ref("schemas", "ErrorAnswer"), Parse(refusal.example));
        // The status is made a std::string for the comparison, because two char pointers would be
        // compared by address. The 412 answer names the current tag, so a client learns which
        // state its write has met.
        if (std::string(refusal.status) == "412")
            response["headers"]["ETag"] = Ref("headers", "StateTagAfter");
        // The first assignment makes the "responses" section, which the text above does not
        // contain.
        components["responses"][refusal.status] = response;
    }
    return components;
}

// The operations that the host answers itself. They are in no API table, so they are written out
// by hand, and a change of such a route has to be repeated here. One syntax error anywhere in the
// text makes Parse() return null; the document then still lists the module's methods, but none of
// these paths.
Json::Value HostPaths() {
    // An empty "security" list on an operation lifts the document's general rule, which is how the
    // document itself and the metrics page are shown as needing no token. The answers 500 and 507
    // of the forget operation are spelled out in place because the shared refusals have no such
    // entries; the other error answers are references to them. The text contains a parenthesis
    // followed by a quote, hence the delimiter.
    return Parse(R"json({
  "/webapi/openapi.json": {"get": {"operationId": "openapi", "summary": "This document",
    "description": "The OpenAPI document of the loaded module's API table.",
    "tags": ["varo-webapi"], "security": [],
    "responses": {"200": {"description": "the OpenAPI document",
      "content": {"application/json": {"schema": {"type": "object"}}}},
      "403": {"$ref": "#/components/responses/403"}}}},
  "/metrics": {"get": {"operationId": "metrics", "security": [], "tags": ["varo-webapi"],
    "summary": "Leases, reservations, pools and the service state in the Prometheus text format",
    "description": "Gauges for a monitoring system, computed at most every 5 seconds and without writing a file: varo_build_info, varo_dhcp_dnsmasq_up, varo_dhcp_service_mode (check and serve, 1 for the mode of the root's service script), varo_dhcp_service_enabled, varo_dhcp_server_enabled, varo_dhcp_leases (active leases, 0 for a configured interface without any), varo_dhcp_clients_online (of those, the clients the neighbour table holds as reachable), varo_dhcp_reservations, varo_dhcp_pool_size, varo_dhcp_pool_used, varo_dhcp_pool_usage_ratio, varo_dhcp_service_check_success (the service script's last restart: 0 when the check or dnsmasq's start refused its configuration), varo_dhcp_service_check_timestamp_seconds, varo_dhcp_lease_log_records, varo_dhcp_source_up (server, reservation, leases; and history, 1 while the device history takes its writes, 0 after one failed). varo_dhcp_pool_used counts the addresses of the range that an active lease of the interface or a reservation holds, as /webapi/facts/pool does.",
    "responses": {"200": {"description": "Prometheus text format 0.0.4",
      "content": {"text/plain": {"schema": {"type": "string"}}}},
      "403": {"$ref": "#/components/responses/403"}}}},
  "/webapi/facts/devices": {"get": {"operationId": "facts_devices", "tags": ["varo-webapi"],
    "summary": "Every lease with what the host knows of its device",
    "description": "The leases of the lease log as the host follows it (the records the module's client list reads; text that is not UTF-8 made so, each bad byte a U+FFFD), each with the seconds it has left (remaining), its presence in the kernel's neighbour table (online; idle, with the seconds since the kernel last confirmed it; offline), its manufacturer from the IEEE registries (null when unknown; private_address for a locally administered MAC), when its device was first and last seen and since when it holds the address (null without history). last_event is the id to resume the event stream from.",
    "responses": {"200": {"description": "the devices",
      "content": {"application/json": {"schema": {"type": "object", "required": ["success", "data"],
        "properties": {"success": {"const": true}, "data": {"type": "object",
          "required": ["devices", "history", "last_event"],
          "properties": {"history": {"type": "boolean"}, "last_event": {"type": "integer"},
            "devices": {"type": "array", "items": {"$ref": "#/components/schemas/DeviceFacts"}}}}}}}}},
      "401": {"$ref": "#/components/responses/401"}, "403": {"$ref": "#/components/responses/403"},
      "404": {"$ref": "#/components/responses/404"}}}},
  "/webapi/facts/device": {"get": {"operationId": "facts_device", "tags": ["varo-webapi"],
    "summary": "One device's history",
    "description": "When the device was first and last seen and the addresses and host names it held, most recent first (at most 64). The history outlives the lease and a removal of the device.",
    "parameters": [{"name": "identifier", "in": "query", "required": true,
      "description": "the MAC address or DHCPv6 client identifier, as the lease list gives it",
      "schema": {"type": "string", "maxLength": 1023}}],
    "responses": {"200": {"description": "the device's history",
      "content": {"application/json": {"schema": {"type": "object", "required": ["success", "data"],
        "properties": {"success": {"const": true}, "data": {"type": "object",
          "required": ["identifier", "first_seen", "last_seen", "vendor", "private_address", "holdings"],
          "properties": {"identifier": {"type": "string"}, "first_seen": {"type": "integer"},
            "last_seen": {"type": "integer"}, "vendor": {"type": ["string", "null"]},
            "private_address": {"type": "boolean"},
            "holdings": {"type": "array", "items": {"type": "object",
              "required": ["address", "hostname", "ifname", "first_seen", "last_seen"],
              "properties": {"address": {"type": "string"}, "hostname": {"type": "string"},
                "ifname": {"type": "string"}, "first_seen": {"type": "integer"},
                "last_seen": {"type": "integer"}}}}}}}}}}},
      "401": {"$ref": "#/components/responses/401"}, "403": {"$ref": "#/components/responses/403"},
      "404": {"$ref": "#/components/responses/404"}}}},
  "/webapi/facts/pool": {"get": {"operationId": "facts_pool", "tags": ["varo-webapi"],
    "summary": "A pool's usage now and over time",
    "description": "The range's figures now and one sample a minute of them, kept 7 days (only while the interface's server of the family is switched on); with step, the busiest sample of each step. used is the number of addresses of the range that an active lease of the interface (not ended, or of a reserved client; none while the DHCP service is switched off) or an address reservation holds, each address once: the definition of varo_dhcp_pool_used in /metrics, and of every sample. leased and reserved are its two parts (an address can be both). The four figures are null when the interface has no range of the family (IPv6: of the stateful type) or the module's answers or the lease files could not be read.",
    "parameters": [
      {"name": "ifname", "in": "query", "required": true, "description": "the interface", "schema": {"type": "string", "maxLength": 15}},
      {"name": "family", "in": "query", "required": true, "description": "4 or 6", "schema": {"type": "integer", "enum": [4, 6]}},
      {"name": "since", "in": "query", "required": false, "description": "Unix time of the first sample; default a day ago", "schema": {"type": "integer", "minimum": 0}},
      {"name": "step", "in": "query", "required": false, "description": "seconds per sample, at least 60", "schema": {"type": "integer", "minimum": 60}}],
    "responses": {"200": {"description": "the samples, oldest first: [time, used, size]",
      "content": {"application/json": {"schema": {"type": "object", "required": ["success", "data"],
        "properties": {"success": {"const": true}, "data": {"type": "object",
          "required": ["ifname", "family", "samples", "used", "size", "leased", "reserved"],
          "properties": {"ifname": {"type": "string"}, "family": {"type": "integer", "enum": [4, 6]},
            "used": {"type": ["integer", "null"], "minimum": 0, "description": "addresses of the range in use now"},
            "size": {"type": ["integer", "null"], "minimum": 1, "description": "addresses from begin to end (2^64 - 1 for a wider IPv6 range)"},
            "leased": {"type": ["integer", "null"], "minimum": 0, "description": "of the range's addresses, those an active lease of the interface holds"},
            "reserved": {"type": ["integer", "null"], "minimum": 0, "description": "the reserved addresses inside the range"},
            "samples": {"type": "array", "items": {"type": "array", "minItems": 3, "maxItems": 3,
              "items": {"type": "integer", "minimum": 0}}}}}}}}}},
      "400": {"$ref": "#/components/responses/400"}, "401": {"$ref": "#/components/responses/401"},
      "403": {"$ref": "#/components/responses/403"}, "404": {"$ref": "#/components/responses/404"}}}},
  "/webapi/facts/forget": {"post": {"operationId": "facts_forget", "tags": ["varo-webapi"],
    "summary": "Forget a device's history",
    "description": "Removes what the history knows of the device. Removing its lease (delete_devices) keeps the history; this forgets it.",
    "requestBody": {"required": true, "content": {"application/json": {"schema": {"type": "object",
      "required": ["identifier"], "properties": {"identifier": {"type": "string", "minLength": 1, "maxLength": 1023}}}}}},
    "responses": {"200": {"description": "forgotten",
      "content": {"application/json": {"schema": {"type": "object", "required": ["success", "data"],
        "properties": {"success": {"const": true}, "data": {"type": "null"}}}}}},
      "400": {"$ref": "#/components/responses/400"}, "401": {"$ref": "#/components/responses/401"},
      "403": {"$ref": "#/components/responses/403"}, "404": {"$ref": "#/components/responses/404"},
      "500": {"description": "the history store could not be changed; desc says why, in the store's words",
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ErrorAnswer"},
          "example": {"success": false, "error": {"code": 500, "data": {"desc": "the device history could not be changed: no device history is kept"}}}}}},
      "507": {"description": "the history store's disk is full: nothing was forgotten",
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ErrorAnswer"},
          "example": {"success": false, "error": {"code": 507, "data": {"desc": "the device history could not be changed: database or disk is full"}}}}}}}}},
  "/webapi/facts/events": {"get": {"operationId": "facts_events", "tags": ["varo-webapi"],
    "summary": "Lease and configuration changes as they happen (Server-Sent Events)",
    "description": "A stream of events: added, renewed, changed and removed (data: the lease with its facts, as in devices), presence (data: address, ifname, identifier, presence, confirmed_ago), config (a configuration file changed) and resync (events were missed: read the list again). Each event has an id; a reconnection with Last-Event-ID (or ?last=ID) gets what came after it, or resync when that is no longer kept (the last 10,000 events). A comment line keeps an idle stream open.",
    "parameters": [
      {"name": "Last-Event-ID", "in": "header", "required": false, "description": "the id of the last event seen", "schema": {"type": "integer", "minimum": 0}},
      {"name": "last", "in": "query", "required": false, "description": "the same, for the first connection", "schema": {"type": "integer", "minimum": 0}}],
    "responses": {"200": {"description": "the stream, until the connection ends",
      "content": {"text/event-stream": {"schema": {"type": "string"}}}},
      "401": {"$ref": "#/components/responses/401"}, "403": {"$ref": "#/components/responses/403"},
      "503": {"$ref": "#/components/responses/503"}}}},
  "/webapi/device/interfaces": {"get": {"operationId": "device_interfaces", "tags": ["varo-webapi"],
    "summary": "The device's network interfaces with their addresses",
    "description": "Every interface of the device as the kernel has it now (read by netlink), with its addresses and their networks. Where the root serves on this machine (checked: true), a server set whose switched-on IPv4 range does not lie in one IPv4 network of its interface is refused (code 4302, the network named in the reason), and so is one for a name that is no interface of the device, unless the request says \"planned_interface\": true (a member the host takes out before the module sees the request).",
    "responses": {"200": {"description": "the answer",
      "content": {"application/json": {"schema": {"type": "object", "required": ["success", "data"],
        "properties": {"success": {"const": true}, "data": {"type": "object", "required": ["interfaces", "checked"], "properties": {"checked": {"type": "boolean"},
        "interfaces": {"type": "array", "items": {"type": "object", "required": ["name", "up", "loopback", "mac", "addresses"],
          "properties": {"name": {"type": "string"}, "up": {"type": "boolean"}, "loopback": {"type": "boolean"},
            "mac": {"type": "string", "description": "empty for a link without an Ethernet address"},
            "addresses": {"type": "array", "items": {"type": "object", "required": ["family", "address", "prefix", "network"],
              "properties": {"family": {"type": "integer", "enum": [4, 6]}, "address": {"type": "string"},
                "prefix": {"type": "integer", "minimum": 0, "maximum": 128}, "network": {"type": "string"}}}}}}}}}}}}}},
      "401": {"$ref": "#/components/responses/401"}, "403": {"$ref": "#/components/responses/403"}}}},
  "/webapi/device/service": {"get": {"operationId": "device_service", "tags": ["varo-webapi"],
    "summary": "The DHCP service's state",
    "description": "Whether the service is switched on (configured) and this root's dnsmasq runs (running; served: both), the service script's mode, its last check of an assembled configuration (last_check, null before any) and the last change or restart made through this host with its result (last_apply, null before any).",
    "responses": {"200": {"description": "the answer",
      "content": {"application/json": {"schema": {"type": "object", "required": ["success", "data"],
        "properties": {"success": {"const": true}, "data": {"type": "object", "required": ["configured", "running", "pid", "served", "mode", "last_check", "last_apply"],
        "properties": {"configured": {"type": "boolean"}, "running": {"type": "boolean"}, "served": {"type": "boolean"},
          "pid": {"type": ["integer", "null"]}, "mode": {"type": "string", "description": "serve, check, or empty"},
          "last_check": {"oneOf": [{"type": "null"}, {"type": "object", "required": ["passed", "at", "reason"],
            "properties": {"passed": {"type": "boolean"}, "at": {"type": "integer"}, "reason": {"type": "string"}}}]},
          "last_apply": {"oneOf": [{"type": "null"}, {"type": "object", "required": ["at", "what", "ok", "reason"],
            "properties": {"at": {"type": "integer"}, "what": {"type": "string", "description": "restart, block, unblock, or the API group and method of a change"},
              "ok": {"type": "boolean"}, "reason": {"type": "string"}}}]}}}}}}}},
      "401": {"$ref": "#/components/responses/401"}, "403": {"$ref": "#/components/responses/403"}}}},
  "/webapi/device/log": {"get": {"operationId": "device_log", "tags": ["varo-webapi"],
    "summary": "The last lines of dnsmasq's log",
    "description": "The file DNSMASQ_LOG of the root's rc.network.conf names (source file), else on an installed system whose dnsmasq systemd runs (DHCP_SERVICE=systemd) the journal of the varo-dnsmasq unit, read through the service's door (source journal), else none, with name saying where dnsmasq logs.",
    "parameters": [{"name": "lines", "in": "query", "required": false, "description": "how many lines, 1 to 500 (default 50)", "schema": {"type": "integer", "minimum": 1, "maximum": 500}}],
    "responses": {"200": {"description": "the answer",
      "content": {"application/json": {"schema": {"type": "object", "required": ["success", "data"],
        "properties": {"success": {"const": true}, "data": {"type": "object", "required": ["source", "name", "lines"], "properties": {
        "source": {"type": "string", "enum": ["file", "journal", "none"]}, "name": {"type": "string"},
        "lines": {"type": "array", "items": {"type": "string"}}}}}}}}},
      "401": {"$ref": "#/components/responses/401"}, "403": {"$ref": "#/components/responses/403"}}}},
  "/webapi/device/limits": {"get": {"operationId": "device_limits", "tags": ["varo-webapi"],
    "summary": "The device's limits on what it stores",
    "description": "The most reservations of each address family that a reservation set may hold (reservation_rule_max_count of /etc.defaults/varoinfo.conf, 500 when it sets none): a longer list is refused.",
    "responses": {"200": {"description": "the answer",
      "content": {"application/json": {"schema": {"type": "object", "required": ["success", "data"],
        "properties": {"success": {"const": true}, "data": {"type": "object", "required": ["reservations_per_family"], "properties": {
        "reservations_per_family": {"type": "integer"}}}}}}}},
      "401": {"$ref": "#/components/responses/401"}, "403": {"$ref": "#/components/responses/403"}}}},
  "/webapi/device/restart": {"post": {"operationId": "device_restart", "tags": ["varo-webapi"],
    "summary": "Restart the DHCP service",
    "description": "Runs the service script's nat-restart-dhcp, as every change does: ok with the script's words as reason when it refused, and whether dnsmasq runs afterwards.",
    "responses": {"200": {"description": "the answer",
      "content": {"application/json": {"schema": {"type": "object", "required": ["success", "data"],
        "properties": {"success": {"const": true}, "data": {"type": "object", "required": ["ok", "reason", "running"], "properties": {"ok": {"type": "boolean"},
        "reason": {"type": "string"}, "running": {"type": "boolean"}}}}}}}},
      "401": {"$ref": "#/components/responses/401"}, "403": {"$ref": "#/components/responses/403"}}}},
  "/webapi/device/blocked": {"get": {"operationId": "device_blocked", "tags": ["varo-webapi"],
    "summary": "The blocked devices",
    "description": "The MAC addresses that get no lease (dhcp-host=MAC,ignore in /etc/dhcpd/blocked-hosts.conf), with when they were blocked (Unix time, 0 when the file does not say) and the name given.",
    "responses": {"200": {"description": "the answer",
      "content": {"application/json": {"schema": {"type": "object", "required": ["success", "data"],
        "properties": {"success": {"const": true}, "data": {"type": "object", "required": ["blocked"], "properties": {"blocked": {"type": "array", "items": {"type": "object",
        "required": ["mac", "since", "name"], "properties": {"mac": {"type": "string"}, "since": {"type": "integer"}, "name": {"type": "string"}}}}}}}}}}},
      "401": {"$ref": "#/components/responses/401"}, "403": {"$ref": "#/components/responses/403"}}}},
  "/webapi/device/block": {"post": {"operationId": "device_block", "tags": ["varo-webapi"],
    "summary": "Block a device",
    "description": "Keeps the MAC from getting any lease, reserved or not: the block is written beside the module's files and applied by a restart of the service (the file is put back when the service refuses it), then the device's leases are removed as delete_devices removes them, so a device that holds one loses it now. Blocking a blocked MAC changes nothing (changed false).",
    "requestBody": {"required": true, "content": {"application/json": {"schema": {"type": "object",
      "required": ["mac"], "properties": {"mac": {"type": "string", "pattern": "^[0-9A-Fa-f]{2}([:-][0-9A-Fa-f]{2}){5}$"}, "name": {"type": "string", "maxLength": 64, "description": "what the administrator calls the device"}}}}}},
    "responses": {"200": {"description": "blocked, or the service's refusal",
      "content": {"application/json": {"schema": {"oneOf": [
        {"type": "object", "required": ["success", "data"], "properties": {"success": {"const": true}, "data": {"type": "object", "required": ["changed", "lease_removed"], "properties": {"changed": {"type": "boolean"},
        "lease_removed": {"type": "boolean"}, "lease_reason": {"type": "string", "description": "why the lease removal failed"}}}}},
        {"$ref": "#/components/schemas/ErrorAnswer"}]}}}},
      "400": {"$ref": "#/components/responses/400"}, "401": {"$ref": "#/components/responses/401"}, "403": {"$ref": "#/components/responses/403"}}}},
  "/webapi/device/unblock": {"post": {"operationId": "device_unblock", "tags": ["varo-webapi"],
    "summary": "Lift a block",
    "description": "Takes the MAC out of the blocked devices and restarts the service: the device gets a lease again at its next request.",
    "requestBody": {"required": true, "content": {"application/json": {"schema": {"type": "object",
      "required": ["mac"], "properties": {"mac": {"type": "string", "pattern": "^[0-9A-Fa-f]{2}([:-][0-9A-Fa-f]{2}){5}$"}}}}}},
    "responses": {"200": {"description": "unblocked, or the service's refusal",
      "content": {"application/json": {"schema": {"oneOf": [
        {"type": "object", "required": ["success", "data"], "properties": {"success": {"const": true}, "data": {"type": "object", "required": ["changed"], "properties": {"changed": {"type": "boolean"}}}}},
        {"$ref": "#/components/schemas/ErrorAnswer"}]}}}},
      "400": {"$ref": "#/components/responses/400"}, "401": {"$ref": "#/components/responses/401"}, "403": {"$ref": "#/components/responses/403"}}}}})json");
}

}  // namespace

// Returns the table itself, not a copy. It is filled when the program starts, so it must not be
// used from the initialisation of a static object in another source file, which may run earlier.
const std::vector<MethodDoc>& MethodDocs() { return kMethodDocs; }

// The documentation of one method, or null when it has no row; callers must expect null, since the
// table of a loaded module may contain methods that are not described here. The pointer leads into
// kMethodDocs, which is const, so it stays valid for the life of the program.
const MethodDoc* FindMethodDoc(const std::string& api, int64_t version, const std::string& method) {
    // A search from the start is enough for a table of this size. All three parts of the key
    // count: "set" of the server exists in versions 1 and 2, with different descriptions. The
    // arguments are strings, so the texts are compared and not the pointers.
    for (const MethodDoc& doc : kMethodDocs)
        if (api == doc.api && version == doc.version && method == doc.method) return &doc;
    return nullptr;
}

// Reduces a format to what a request must have, as compact JSON text. A format such as
// {"a":"string","b":"uint?","c":{"d":"bool","e":"int?"},"f":"array<string>"} gives
// {"a":"string","c":{"d":"bool"},"f":"array"}: optional members are gone at every depth, and
// arrays lose the type of their elements.
std::string RequiredFormat(const Json::Value& format) {
    // Something that is not an object gives an empty text, which differs from the "{}" of a format
    // whose members are all optional.
    if (!format.isObject()) return {};
    // Rebuilt by value: the required members only, nested objects in the same way.
    const auto strip = [](const auto& self, const Json::Value& in) -> Json::Value {
        // Starts as an object, so that a level from which everything was removed is written as {}
        // and not as null.
        Json::Value out(Json::objectValue);
        for (const std::string& name : in.getMemberNames()) {
            const Json::Value& member = in[name];
            // A nested object is kept even when nothing in it is required, because the mark for
            // optional exists only on type words and cannot be put on an object.
            if (member.isObject()) {
                out[name] = self(self, member);
                continue;
            }
            // A list of objects becomes the plain word "array", and the pattern of its elements is
            // dropped with whatever it requires. Like an object it cannot be marked optional, so
            // it stays.
            if (member.isArray()) {
                out[name] = "array";
                continue;
            }
            // Set by StripOptional() in the next statement, which also takes the mark off, so the
            // word that is kept has no question mark.
            bool optional = false;
            const std::string word = StripOptional(member.asString(), optional);
            // An "array<...>" word is shortened to "array", the same word that a list of objects
            // gets above, so both kinds of list look alike in the result.
            if (!optional) out[name] = word.rfind("array<", 0) == 0 ? "array" : word;
        }
        return out;
    };
    // The lambda is handed to itself as its first argument, because a lambda has no name by which
    // its own body could call it.
    return VARO::ToCompactJson(strip(strip, format));
}

// Puts the document together from the fixed parts and the rows of `table`, and returns it as one
// line of JSON. `table` must end with a row whose `api` is null; a null `table` is accepted and
// gives a document with the host's own paths only. Nothing is kept between calls, so each call
// does the whole work again.
std::string OpenApiDocument(const APITableEntry* table) {
    Json::Value doc(Json::objectValue);
    // The schemas depend on 3.1: "const", lists of types such as ["integer", "null"] and the type
    // "null" come from the JSON Schema that 3.1 adopted, and a reader that knows only 3.0 does not
    // accept them. The licence's "identifier" is new in 3.1 as well.
    doc["openapi"] = "3.1.0";
    // The lookups make the missing objects, so "info" comes into being with its first member.
    doc["info"]["title"] = "varo-webapi: the DHCP server module's web API";
    // The version of this description, a field OpenAPI requires. The versions of the methods are
    // independent of it and are part of their paths.
    doc["info"]["version"] = "1";
    doc["info"]["description"] =
        "The web API of the DHCP server module, as varo-webapi serve answers it. Every "
        "handler answer comes with HTTP 200, a success or an error answer; requests that reach "
        "no handler get an error answer whose code is the HTTP status. The host adds to the "
        "module's answers the \"reason\" of a refusal, an ETag of the stored server "
        "configuration, the reservations and each interface's WPAD option, and If-Match for "
        "their writes.";
    doc["info"]["contact"]["name"] = "the varo-dhcpserver developers";
    // As packaging/copyright says: no licence is chosen yet.
    doc["info"]["license"]["name"] =
        "No licence chosen yet: ask the varo-dhcpserver developers before you copy or pass on";
    doc["info"]["license"]["identifier"] = "LicenseRef-varo-dhcpserver-unlicensed";
    doc["servers"] = Parse(R"json([{"url": "http://{address}",
      "description": "the address varo-webapi serve listens on (--listen)",
      "variables": {"address": {"default": "127.0.0.1:8080",
        "description": "host and port, as the client reaches serve"}}}])json");
    // The token is asked for only when serve runs with --token-file.
    doc["security"] = Parse(R"([{}, {"token": []}])");
    // `tags` is a reference to the member inside `doc`, so the appends below go straight into the
    // document. Starting it as an array keeps its type right before the first entry.
    Json::Value& tags = doc["tags"] = Json::Value(Json::arrayValue);
    for (const ApiTag& tag : kApiTags) {
        Json::Value t(Json::objectValue);
        // Must equal the tag that Operation() gives the API's operations, which is the name from
        // the module's table.
        t["name"] = tag.api;
        t["description"] = tag.description;
        tags.append(t);
    }
    // Appended after the loop, so the host's pages come last in a viewer that keeps the order of
    // the tags.
    Json::Value hostTag(Json::objectValue);
    hostTag["name"] = kHostTag;
    hostTag["description"] = "The host's own pages";
    tags.append(hostTag);

    // Has to come before the loop: it assigns the whole "paths" object, and run later it would
    // throw away the paths of the module's methods.
    doc["paths"] = HostPaths();
    // Stops at the closing row, whose `api` is null. The test of `row` itself covers a null table,
    // for which the loop does not run at all.
    for (const APITableEntry* row = table; row && row->api; ++row) {
        // Looked up by the same key as the parameters below, but in a table of its own, so a
        // method can have one description and lack the other; Operation() copes with each of them
        // being null.
        const MethodDoc* methodDoc = FindMethodDoc(row->api, row->version, row->method);
        const MethodParams* params = FindMethodParams(row->api, row->version, row->method);
        // API, version and method are separate steps of the path, for example
        // /webapi/VARO.Core.Network.DHCPServer.WPAD/1/get, so two versions of a method are two
        // paths and not two forms of one.
        const std::string path = std::string("/webapi/") + row->api + "/" +
                                 std::to_string(row->version) + "/" + row->method;
        // A reference to the entry for this path, made by the lookup when it is new. Both forms of
        // a method go into the same entry, as OpenAPI has one object per path with a member for
        // each HTTP method. A second row with the same key would replace the first one's
        // operations.
        Json::Value& item = doc["paths"][path];
        // Every method can be called by POST, the reading ones included.
        item["post"] = Operation(*row, params, methodDoc, false);
        if (IsReadingMethod(row->method)) item["get"] = Operation(*row, params, methodDoc, true);
    }
    // Must be in the document whenever an operation is, since the operations refer to its schemas,
    // headers and answers by name.
    doc["components"] = Components();
    Json::StreamWriterBuilder writer;
    // An empty indentation makes the writer leave out line breaks and padding, so the document is
    // a single line.
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, doc);
}

}  // namespace varo::host
