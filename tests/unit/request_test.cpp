// The handlers' request helpers: member reads that never throw whatever JSON type they
// meet, the refusal short-cut of Outcome, and the one mapping of an outcome to the answer.
#include "request.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

using varo::test::ParseJson;
using varo::webapi::BadParam;
using varo::webapi::Done;
using varo::webapi::Failed;
using varo::webapi::Outcome;

TEST(RequestTest, MemberReadsOnlyObjectsAndStringMemberOnlyStrings) {
    struct Case {
        const char* name;
        const char* json;
        bool hasMember;
        // Null and "" are different expectations here: an empty string member must come back as a
        // present, empty text, while a number, null, object, array or bool member comes back as no
        // text although Member finds it.
        const char* string;  // StringMember's value, null when none
    } cases[] = {
        {"string member", R"({"m":"eth0"})", true, "eth0"},
        {"empty string", R"({"m":""})", true, ""},
        {"number member", R"({"m":7})", true, nullptr},
        {"null member", R"({"m":null})", true, nullptr},
        {"object member", R"({"m":{"m":"x"}})", true, nullptr},
        {"array member", R"({"m":["x"]})", true, nullptr},
        {"bool member", R"({"m":true})", true, nullptr},
        {"other member only", R"({"n":"x"})", false, nullptr},
        // JsonCpp's const lookups throw on these; the helpers answer "none".
        {"array", R"(["m"])", false, nullptr},
        {"string", R"("m")", false, nullptr},
        {"number", "3", false, nullptr},
        {"null", "null", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json::Value value = ParseJson(c.json);
        EXPECT_EQ(varo::webapi::Member(value, "m") != nullptr, c.hasMember);
        const std::optional<std::string> text = varo::webapi::StringMember(value, "m");
        // The assertion is fatal for the whole test, so later rows are not tried once one fails;
        // the dereference below is reached only with a value present.
        ASSERT_EQ(text.has_value(), c.string != nullptr);
        if (text) {
            EXPECT_EQ(*text, c.string);
        }
    }
}

TEST(RequestTest, StringMemberKeepsAnEmbeddedNulForTheCheckToSee) {
    Json::Value value(Json::objectValue);
    // The length is given because the constructor from a plain literal would stop at the NUL and
    // keep 4 characters. With 7, the value holds "eth0", the NUL, "/" and "x".
    value["m"] = std::string("eth0\0/x", 7);
    const std::optional<std::string> text = varo::webapi::StringMember(value, "m");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 7u);
    EXPECT_TRUE(varo::webapi::HasEmbeddedNul(*text));
    EXPECT_FALSE(varo::webapi::HasEmbeddedNul("eth0"));
}

TEST(RequestTest, AndThenRunsTheStepOnlyAfterSuccess) {
    int runs = 0;
    // The step takes a string and yields JSON, so the chain also shows AndThen changing the value
    // type. The counter is captured by reference, which lets it tell whether the step ran at all.
    auto step = [&runs](const std::string& ifname) -> Outcome<Json::Value> {
        ++runs;
        return Json::Value(ifname + "!");
    };
    const Outcome<Json::Value> done = Outcome<std::string>("eth0").AndThen(step);
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(done.value(), Json::Value("eth0!"));
    EXPECT_EQ(runs, 1);

    // The refusal has to cross from Outcome<std::string> to Outcome<Json::Value> with its code and
    // data intact. The counter still at 1 below proves the step was not entered a second time.
    const Outcome<Json::Value> refused = Outcome<std::string>(BadParam("why")).AndThen(step);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.refusal().code, 4302);
    EXPECT_EQ(refused.refusal().data, Json::Value("why"));
    EXPECT_EQ(runs, 1);
}

TEST(RequestTest, ReplyAnswersSuccessOrTheRefusal) {
    struct Case {
        const char* name;
        Outcome<Json::Value> outcome;
        const char* answer;
    } cases[] = {
        {"data", Json::Value("x"), R"({"success":true,"data":"x"})"},
        {"failed with desc", Failed(varo::webapi::Desc("no file")),
         R"({"success":false,"error":{"code":4300,"data":{"desc":"no file"}}})"},
        {"bad parameter without data", BadParam(),
         R"({"success":false,"error":{"code":4302,"data":null}})"},
        {"any code", varo::webapi::Refusal{6631, Json::Value()},
         R"({"success":false,"error":{"code":6631,"data":null}})"},
    };
    // The loop variable is not const because the outcome is moved into Reply; each row can
    // therefore be used once.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        VARO::APIResponse response;
        varo::webapi::Reply(&response, std::move(c.outcome));
        EXPECT_EQ(response.ToJson(), ParseJson(c.answer));
    }

    VARO::APIResponse done;
    // An outcome without a value still answers with a "data" member, which is null, and a refusal
    // made without data does the same inside "error".
    varo::webapi::Reply(&done, Outcome<>(Done{}));
    EXPECT_EQ(done.ToJson(), ParseJson(R"({"success":true,"data":null})"));
    VARO::APIResponse refused;
    varo::webapi::Reply(&refused, Outcome<>(Failed()));
    EXPECT_EQ(refused.ToJson(), ParseJson(R"({"success":false,"error":{"code":4300,"data":null}})"));
}

}  // namespace
