// The web-API host layer: parameter access, answers and their one-line rendering, the
// JSON format checks (with the module's own templates) and polled tasks.
#include <gtest/gtest.h>
#include <varo/webapi.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using varo::test::ParseJson;

// The module's "set" template for IPv4, as the handler holds it (tabs and blanks).
constexpr char kV4Format[] =
    "{\n\t\t\"ifname\": \"string\",\n\t\t\"ipv4\": {\n\t\t\t\"enable\" : \"bool\",\n"
    "\t\t\t\"begin\" : \"string\",\n\t\t\t\"end\" : \"string\",\n\t\t\t\"prefix\" : \"uint\",\n"
    "\t\t\t\"gateway\" : \"string\",\n\t\t\t\"dns1\" : \"string\",\n\t\t\t\"dns2\" : \"string\",\n"
    "\t\t\t\"domain\" : \"string\",\n\t\t\t\"lease\" : \"uint\",\n"
    "\t\t\t\"use_host_dns\" : \"bool\"\n\t\t}\n\t}";

// A value that fits kV4Format. The cases of the first test parse it afresh and change one thing
// each, so a mismatch points at that change. "prefix" and "lease" are whole numbers for "uint",
// and "dns2" shows that an empty text still counts as a "string".
constexpr char kV4Value[] = R"({"ifname": "eth0", "ipv4": {"enable": true,
    "begin": "192.168.1.10", "end": "192.168.1.99", "prefix": 24, "gateway": "192.168.1.1",
    "dns1": "192.168.1.1", "dns2": "", "domain": "lan", "lease": 86400,
    "use_host_dns": false}})";

// kV4Value with one member of "ipv4" replaced by `json`.
Json::Value V4With(const char* member, const std::string& json) {
    Json::Value v = ParseJson(kV4Value);
    // The text is parsed inside an array and taken out again as element 0, so a bare scalar can be
    // given: "24.0" becomes the document [24.0] and yields a real number, while R"("24")" yields a
    // string.
    v["ipv4"][member] = ParseJson("[" + json + "]")[0];
    return v;
}

// The reason is a dotted path from the root, a colon and the complaint, as in "ipv4.lease:
// missing". When the root value itself has the wrong type there is no path, just "expected
// object". Reasons are compared whole here, so the wording is part of what the test pins.
TEST(JsonFormat, ModuleTemplateMatchesAndExplainsFirstMismatch) {
    struct Case {
        const char* name;
        Json::Value value;
        bool match;
        const char* reason;
    };
    Json::Value noIfname = ParseJson(kV4Value);
    noIfname.removeMember("ifname");
    Json::Value noLease = ParseJson(kV4Value);
    noLease["ipv4"].removeMember("lease");
    Json::Value v4Array = ParseJson(kV4Value);
    // An empty array lacks the nested members too, so this case shows that the type of "ipv4" is
    // reported before anything inside it is looked up.
    v4Array["ipv4"] = Json::Value(Json::arrayValue);
    Json::Value extra = ParseJson(kV4Value);
    extra["ipv6"] = "not checked";
    // One extra member at the root and one inside "ipv4", because the tolerance for unknown
    // members has to hold at both levels.
    extra["ipv4"]["other"] = 1;
    // The "uint" cases mark the edges of the type: 24.0 passes since it has no fraction, 2.5 and
    // -1 fail, and 4294967296 is 2^32, one more than an unsigned 32-bit number can hold.
    const Case cases[] = {
        {"well formed", ParseJson(kV4Value), true, ""},
        {"extra members allowed", extra, true, ""},
        {"integral real counts as uint", V4With("prefix", "24.0"), true, ""},
        {"missing top member", noIfname, false, "ifname: missing"},
        {"missing nested member", noLease, false, "ipv4.lease: missing"},
        {"nested is not an object", v4Array, false, "ipv4: expected object"},
        {"uint given as text", V4With("prefix", R"("24")"), false, "ipv4.prefix: expected uint"},
        {"negative uint", V4With("prefix", "-1"), false, "ipv4.prefix: expected uint"},
        {"fractional uint", V4With("lease", "2.5"), false, "ipv4.lease: expected uint"},
        {"uint beyond 32 bits", V4With("lease", "4294967296"), false, "ipv4.lease: expected uint"},
        {"bool given as number", V4With("enable", "1"), false, "ipv4.enable: expected bool"},
        {"string given as null", V4With("dns2", "null"), false, "ipv4.dns2: expected string"},
        {"value is an array", ParseJson("[1]"), false, "expected object"},
        {"value is null", Json::Value(), false, "expected object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh text for each case, so an empty reason after a match cannot hide something left
        // by the case before.
        std::string reason;
        EXPECT_EQ(IsJsonMatchFormat(kV4Format, c.value, reason), c.match);
        EXPECT_EQ(reason, c.reason);
        // The overload without a reason must come to the same verdict as the one above.
        EXPECT_EQ(IsJsonMatchFormat(kV4Format, c.value), c.match);
    }
}

// Both format and value are texts here, since some formats are broken on purpose. A faulty format
// gives false with an explanation and does not throw: an unknown type name or a non-text entry is
// reported under its member, a format that cannot be used at all under "bad format: ".
TEST(JsonFormat, OtherTypesAndFormatFaults) {
    struct Case {
        const char* name;
        const char* format;
        const char* value;
        bool match;
        const char* reason;  // a prefix of the explanation
    };
    const Case cases[] = {
        {"delete template", R"({"ifname": "string"})", R"({"ifname": "eth0"})", true, ""},
        {"delete template, wrong type", R"({"ifname": "string"})", R"({"ifname": 3})", false,
         "ifname: expected string"},
        {"int", R"({"n": "int"})", R"({"n": -3})", true, ""},
        {"double takes any number", R"({"n": "double"})", R"({"n": 1})", true, ""},
        {"double", R"({"n": "double"})", R"({"n": "1.5"})", false, "n: expected double"},
        {"array", R"({"a": "array"})", R"({"a": {}})", false, "a: expected array"},
        {"object", R"({"o": "object"})", R"({"o": {"x": 1}})", true, ""},
        {"two levels", R"({"a": {"b": {"c": "bool"}}})", R"({"a": {"b": {"c": "yes"}}})", false,
         "a.b.c: expected bool"},
        {"empty format matches any object", "{}", R"({"x": 1})", true, ""},
        {"unknown type name", R"({"n": "uint8"})", R"({"n": 1})", false,
         "n: unknown type \"uint8\" in format"},
        {"format entry not a text", R"({"n": 1})", R"({"n": 1})", false, "n: bad format entry"},
        {"format not JSON", R"({"n": )", R"({"n": 1})", false, "bad format: "},
        {"format not an object", R"(["n"])", R"({"n": 1})", false, "bad format: not an object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        EXPECT_EQ(IsJsonMatchFormat(c.format, ParseJson(c.value), reason), c.match);
        // rfind with position 0 can only match at the start, so this is a "starts with" test. It
        // leaves open what follows "bad format: ", where the parser's own words may stand.
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
        // An empty prefix fits any text, so the line above proves nothing for a match. The reason
        // has to be compared with the empty string separately.
        if (c.match) {
            EXPECT_EQ(reason, "");
        }
    }
}

// A validator returns true to accept the value and false to refuse it. It is given to
// GetAndCheckString to refuse a text that has the right type.
bool RefuseEmpty(const std::string& s) { return !s.empty(); }
bool RefuseEmptyArray(const Json::Value& v) { return v.size() > 0; }

TEST(APIRequest, ParametersByNameAndWhole) {
    const VARO::APIRequest request(
        "VARO.Test", 2, "set",
        ParseJson(R"({"ifname": "eth0", "empty": "", "n": 3, "list": [1], "none": []})"));
    EXPECT_EQ(request.GetAPIName(), "VARO.Test");
    EXPECT_EQ(request.GetAPIVersion(), 2);
    EXPECT_EQ(request.GetAPIMethod(), "set");
    // An empty name asks for the whole parameter value instead of one member. EchoHandler below
    // relies on this to send back everything it was given.
    EXPECT_EQ(request.GetParam("", Json::Value()), ParseJson(R"({"ifname": "eth0", "empty": "",
        "n": 3, "list": [1], "none": []})"));
    EXPECT_EQ(request.GetParam("n", Json::Value()), Json::Value(3));
    EXPECT_EQ(request.GetParam("absent", Json::Value("dflt")), Json::Value("dflt"));

    struct Case {
        const char* name;
        const char* param;
        // A null validator leaves the type check alone in force, so "empty" passes without one and
        // fails with RefuseEmpty.
        VARO::StringValidator validator;
        bool invalid;
    };
    const Case strings[] = {
        {"string", "ifname", nullptr, false},
        {"empty string", "empty", nullptr, false},
        {"empty string refused by validator", "empty", RefuseEmpty, true},
        {"number", "n", nullptr, true},
        {"array", "list", nullptr, true},
        {"absent", "absent", nullptr, true},
    };
    for (const Case& c : strings) {
        SCOPED_TRACE(c.name);
        // PARAM_OPTIONAL does not turn an absent parameter into a valid one: the "absent" case
        // expects IsInvalid() here, just like a value of the wrong type.
        const auto p = request.GetAndCheckString(c.param, VARO::PARAM_OPTIONAL, c.validator);
        EXPECT_EQ(p.IsInvalid(), c.invalid);
        if (!c.invalid) {
            EXPECT_EQ(p.Get(), request.GetParam(c.param, Json::Value()).asString());
        }
    }
    EXPECT_FALSE(request.GetAndCheckArray("list", VARO::PARAM_OPTIONAL, nullptr).IsInvalid());
    EXPECT_EQ(request.GetAndCheckArray("list", VARO::PARAM_OPTIONAL, nullptr).Get(),
              ParseJson("[1]"));
    EXPECT_TRUE(request.GetAndCheckArray("ifname", VARO::PARAM_OPTIONAL, nullptr).IsInvalid());
    EXPECT_TRUE(request.GetAndCheckArray("absent", VARO::PARAM_OPTIONAL, nullptr).IsInvalid());
    // "none" is an array, so its type is right, and it is the validator's false for size 0 that
    // makes it invalid.
    EXPECT_TRUE(
        request.GetAndCheckArray("none", VARO::PARAM_OPTIONAL, RefuseEmptyArray).IsInvalid());
}

// The parameters are an array, on which JsonCpp refuses a lookup by member name. The request has
// to notice this and treat the name as absent: GetParam gives the default and GetAndCheckString an
// invalid result.
TEST(APIRequest, NonObjectParametersGiveDefaults) {
    const VARO::APIRequest request("a", 1, "get", ParseJson("[1, 2]"));
    EXPECT_EQ(request.GetParam("x", Json::Value("d")), Json::Value("d"));
    EXPECT_TRUE(request.GetAndCheckString("x", VARO::PARAM_OPTIONAL, nullptr).IsInvalid());
}

// "success" comes before "data" in the line, whereas JsonCpp keeps object members sorted and would
// put "data" first. The order of the outer members is therefore the writer's own, while members
// inside the data stay sorted: {"b": 1, "a": "x"} comes out with "a" first.
TEST(APIResponse, RendersOneLineInDocumentedOrder) {
    struct Case {
        const char* name;
        // Lambdas that capture nothing convert to a plain function pointer, so each row can carry
        // the calls that build its answer.
        void (*answer)(VARO::APIResponse&);
        const char* line;
    };
    const Case cases[] = {
        {"unset", [](VARO::APIResponse&) {}, R"({"success":false,"error":{"code":0,"data":null}})"},
        {"success null", [](VARO::APIResponse& r) { r.SetSuccess(); },
         R"({"success":true,"data":null})"},
        {"success object",
         [](VARO::APIResponse& r) { r.SetSuccess(ParseJson(R"({"data": [{"b": 1, "a": "x"}]})")); },
         R"({"success":true,"data":{"data":[{"a":"x","b":1}]}})"},
        {"error string", [](VARO::APIResponse& r) { r.SetError(4302, "a: missing,b: missing"); },
         R"({"success":false,"error":{"code":4302,"data":"a: missing,b: missing"}})"},
        {"error desc",
         [](VARO::APIResponse& r) { r.SetError(4300, ParseJson(R"({"desc": "é\n"})")); },
         "{\"success\":false,\"error\":{\"code\":4300,\"data\":{\"desc\":\"\xC3\xA9\\n\"}}}"},
        {"last answer wins",
         [](VARO::APIResponse& r) {
             // The success that follows must drop the error code set here. If 4300 survived, the
             // line would still show an "error" member.
             r.SetError(4300);
             r.SetSuccess();
         },
         R"({"success":true,"data":null})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VARO::APIResponse response;
        c.answer(response);
        EXPECT_EQ(response.ToJsonLine(), c.line);
        // Compared as parsed values, so the order of members plays no part in this check, unlike
        // in the one above.
        EXPECT_EQ(response.ToJson(), ParseJson(c.line));
    }
}

// JsonCpp's own compact text, which the host's writer must reproduce byte for byte.
std::string JsonCppText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

TEST(CompactJson, SameTextAsJsonCpp) {
    // Every byte value in one string: controls, quote, backslash, DEL, and bytes >= 0x80
    // both as valid UTF-8 and alone.
    std::string allBytes;
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would not
    // end.
    for (int c = 0; c < 256; ++c) allBytes.push_back(static_cast<char>(c));
    Json::Value sparse(Json::arrayValue);
    sparse[3] = "x";  // indices 0..2 absent: JsonCpp writes them as null
    Json::Value nested(Json::objectValue);
    nested["b"]["z"] = Json::Value(Json::arrayValue);
    nested["b"]["a"] = Json::Value(Json::objectValue);
    // The length 4 is needed: built from the bare literal, the key would stop at the NUL byte and
    // be just "k".
    nested[std::string("k\0ey", 4)] = "v";  // a key with a NUL byte
    nested["\xE6\x97\xA5"] = "\xF0\x9F\x98\x80";
    nested["a"].append(1);
    nested["a"].append(-1);
    // The numbers cover the smallest signed and the largest unsigned integer JsonCpp holds, and
    // reals whose decimal text depends on precision or exponent. -2.0 is a real without a
    // fraction, where an integer's text would be a mismatch.
    const Json::Value cases[] = {
        Json::Value(),
        Json::Value(true),
        Json::Value(false),
        Json::Value(0),
        Json::Value(Json::Value::minLargestInt),
        Json::Value(Json::Value::maxLargestUInt),
        Json::Value(0.1),
        Json::Value(1e300),
        Json::Value(-2.0),
        Json::Value(1.0 / 3),
        Json::Value(""),
        Json::Value(allBytes),
        Json::Value(Json::stringValue),
        Json::Value(Json::arrayValue),
        Json::Value(Json::objectValue),
        sparse,
        nested,
        ParseJson(R"({"clientList": {"ipv4": [{"clid": "02:00:00:00:00:01", "hostname":
            "caf\u00e9 \"a\\b\"\t", "ip": "10.0.0.1", "expire": "0,23,59", "ifname": "eth0"}],
            "ipv6": []}})"),
    };
    for (const Json::Value& value : cases) {
        SCOPED_TRACE(JsonCppText(value));
        EXPECT_EQ(VARO::ToCompactJson(value), JsonCppText(value));
        VARO::APIResponse response;
        response.SetSuccess(value);
        const std::string line = response.ToJsonLine();
        EXPECT_EQ(line, "{\"success\":true,\"data\":" + JsonCppText(value) + "}");
        // The writer counts the text's length first and reserves its buffer once: libstdc++
        // gives an empty string exactly the room asked for once that is past twice its
        // short-string room, so a miscount shows as spare or doubled capacity.
        if (line.size() >= 30) {
            // The text around the value takes 23 characters in front and 1 behind. For null that
            // makes 28, below the limit of 30, so the check starts with values whose text has at
            // least 6 characters.
            EXPECT_EQ(line.capacity(), line.size());
        }
    }
}

TEST(CompactJson, ValueWithCommentsIsWrittenAsJsonCppWritesIt) {
    Json::Value value(Json::objectValue);
    value["a"]["b"] = 1;
    // JsonCpp wants a comment's text to begin with a slash. JsonCppText leaves the comment style
    // at its default, which writes comments, so the expected text is taken from JsonCpp rather
    // than spelled out.
    value["a"]["b"].setComment(std::string("// note"), Json::commentBefore);
    EXPECT_EQ(VARO::ToCompactJson(value), JsonCppText(value));
}

// It sets a success before it throws, so its callers can show that the exception replaces an
// answer already given and does not leave a half-done request looking successful.
void ThrowingHandler(VARO::APIRequest*, VARO::APIResponse* response) {
    response->SetSuccess();
    throw std::runtime_error("boom");
}

TEST(RunHandler, EscapingExceptionBecomesHostError) {
    VARO::APIRequest request("a", 1, "set", Json::Value(Json::objectValue));
    VARO::APIResponse response;
    RunHandler(ThrowingHandler, &request, &response);
    EXPECT_EQ(response.ToJsonLine(),
              R"({"success":false,"error":{"code":100,"data":{"desc":"handler failed: boom"}}})");
}

// What the polled handler saw, for the tests below.
struct Seen {
    std::thread::id thread;
    std::string task;
    std::string api;
    int version = 0;
    std::string method;
    Json::Value params;
};
// Handlers append from their task threads, and the test with concurrent callers runs EchoHandler
// from eight calls, so each append takes this mutex.
std::mutex gSeenMutex;
// The list outlives a single test. A test that counts its entries has to clear it first.
std::vector<Seen> gSeen;

void EchoHandler(VARO::APIRequest* request, VARO::APIResponse* response) {
    {
        // The inner block releases the lock before the answer is built, so tasks wait for each
        // other only while they append.
        std::lock_guard<std::mutex> lock(gSeenMutex);
        gSeen.push_back({std::this_thread::get_id(), CurrentPollingTask(), request->GetAPIName(),
                         request->GetAPIVersion(), request->GetAPIMethod(),
                         request->GetParam("", Json::Value())});
    }
    Json::Value data(Json::objectValue);
    data["echo"] = request->GetParam("", Json::Value());
    // An error with data is used as the answer so that both the code and the nested value have to
    // travel from the task back to the caller's response.
    response->SetError(4302, data);
}

TEST(PollingTemplate, RunsHandlerAsNamedTaskAndCopiesItsAnswer) {
    gSeen.clear();
    const Json::Value params = ParseJson(R"({"ifname": "eth0", "n": [1, 2]})");
    VARO::APIRequest request("VARO.Test", 2, "set", params);
    VARO::APIResponse first, second;
    PollingTemplate("VARO_WEBAPI_DHCPSERVER_", &request, &first, EchoHandler);
    PollingTemplate("VARO_WEBAPI_DHCPSERVER_", &request, &second, EchoHandler);

    // An assertion that ends the test, because gSeen[1] is read further down and must exist.
    ASSERT_EQ(gSeen.size(), 2u);
    for (const Seen& s : gSeen) {
        EXPECT_NE(s.thread, std::this_thread::get_id());
        EXPECT_EQ(s.task.rfind("VARO_WEBAPI_DHCPSERVER_", 0), 0u) << s.task;
        EXPECT_EQ(s.api, "VARO.Test");
        EXPECT_EQ(s.version, 2);
        EXPECT_EQ(s.method, "set");
        EXPECT_EQ(s.params, params);
    }
    // Both calls pass the same prefix, so the names can differ only in what is added after it for
    // each task.
    EXPECT_NE(gSeen[0].task, gSeen[1].task);
    // The task's name is visible inside the handler's thread. The calling thread has none, before
    // or after.
    EXPECT_EQ(CurrentPollingTask(), "");
    const std::string answer =
        R"({"success":false,"error":{"code":4302,"data":{"echo":{"ifname":"eth0","n":[1,2]}}}})";
    EXPECT_EQ(first.ToJsonLine(), answer);
    EXPECT_EQ(second.ToJsonLine(), answer);
}

TEST(PollingTemplate, ExceptionInTaskBecomesHostError) {
    VARO::APIRequest request("a", 2, "set", Json::Value(Json::objectValue));
    VARO::APIResponse response;
    PollingTemplate("P_", &request, &response, ThrowingHandler);
    EXPECT_EQ(response.GetErrorCode(), VARO::kHostErrorUnhandled);
}

TEST(PollingTemplate, ConcurrentCallersEachGetTheirOwnAnswer) {
    constexpr int kCallers = 8;
    // Sized up front, so each thread writes its own element and the vector is not resized while
    // threads run. No lock is needed, and the joins below make the results visible to this thread.
    std::vector<std::string> answers(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        // The index is captured by value, since the loop goes on changing its variable while the
        // threads start.
        callers.emplace_back([i, &answers] {
            Json::Value params(Json::objectValue);
            params["i"] = i;
            VARO::APIRequest request("a", 2, "set", params);
            VARO::APIResponse response;
            PollingTemplate("P_", &request, &response, EchoHandler);
            answers[i] = response.ToJsonLine();
        });
    }
    for (auto& t : callers) t.join();
    for (int i = 0; i < kCallers; ++i) {
        EXPECT_EQ(answers[i], R"({"success":false,"error":{"code":4302,"data":{"echo":{"i":)" +
                                  std::to_string(i) + "}}}}");
    }
}

// A caller's call context, filled in by the task's handler.
struct NoteContext : VARO::CallContext {
    // A list rather than a flag: a handler run twice, or run with another caller's context, shows
    // up as an extra or foreign number.
    std::vector<int> seen;
};

void NoteHandler(VARO::APIRequest* request, VARO::APIResponse* response) {
    // dynamic_cast of a null pointer gives null, so without a context the handler skips the note
    // and still answers success.
    auto* note = dynamic_cast<NoteContext*>(VARO::CurrentCallContext());
    if (note) note->seen.push_back(request->GetParam("i", Json::Value()).asInt());
    response->SetSuccess();
}

TEST(PollingTemplate, TaskRunsWithItsCallersContext) {
    constexpr int kCallers = 8;
    std::vector<NoteContext> contexts(kCallers);
    std::vector<VARO::CallContext*> after(kCallers, nullptr);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([i, &contexts, &after] {
            // The context is set on the caller's own thread, while the handler runs on another
            // one. For caller 3 the handler must therefore find &contexts[3] and note 3 there.
            VARO::SetCurrentCallContext(&contexts[i]);
            Json::Value params(Json::objectValue);
            params["i"] = i;
            VARO::APIRequest request("a", 2, "set", params);
            VARO::APIResponse response;
            PollingTemplate("P_", &request, &response, NoteHandler);
            // The call returns the context that was set until now. Storing it shows that
            // PollingTemplate left the caller's context in place, and passing null clears it
            // before contexts can go away.
            after[i] = VARO::SetCurrentCallContext(nullptr);
        });
    }
    for (auto& t : callers) t.join();
    for (int i = 0; i < kCallers; ++i) {
        EXPECT_EQ(contexts[i].seen, std::vector<int>{i});
        EXPECT_EQ(after[i], &contexts[i]);
    }
    // Without a context the task has none either.
    VARO::APIRequest request("a", 2, "set", ParseJson(R"({"i": 1})"));
    VARO::APIResponse response;
    PollingTemplate("P_", &request, &response, NoteHandler);
    EXPECT_TRUE(response.IsSuccess());
    EXPECT_EQ(VARO::CurrentCallContext(), nullptr);
}

}  // namespace
