// The missed-call reply checks: every rule on its edge, and the order of what is kept.
#include "calling/missed_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Calls from these callers are kept; calls from others are skipped.
const std::vector<std::string> contacts = {"install-a", "install-b"};

// A valid reply by default. With server_time 200000 and a retention of 86400 seconds, calls may
// date from 113600 to 200000, so the 150000 used below lies well inside.
json reply(json missed, std::int64_t server_time = 200000) {
    return {{"server_time", server_time}, {"retention_seconds", 86400}, {"missed", std::move(missed)}};
}

// The id and time are json rather than string and integer, so that cases can pass values of the
// wrong type.
json call(std::string caller, json id, json created) {
    return {{"caller", std::move(caller)}, {"id", std::move(id)}, {"created", std::move(created)}};
}

// Numbers the ids so that they differ; equal ones would be refused as duplicates before the
// element count could be tested.
json many(std::size_t count, const std::string& caller) {
    json missed = json::array();
    for (std::size_t i = 0; i < count; ++i)
        missed.push_back(call(caller, "call-" + std::to_string(i), 150000));
    return missed;
}

// Takes the object by value, so the caller's original stays valid for other cases. A key that is
// not there yet, such as truncated, is added.
json with(json object, const std::string& key, json value) {
    object[key] = std::move(value);
    return object;
}

json without(json object, const std::string& key) {
    object.erase(key);
    return object;
}

TEST(MissedCalls, EveryRuleOnItsEdge) {
    // The valid call that cases break in one place at a time, so a refusal has a single cause.
    const auto good = call("install-a", "call-1", 150000);
    // Numbers must be JSON integers: 200000.0 is refused although its value is whole. The server
    // time must be at least one retention period, and the limit of 100 elements counts skipped
    // ones too. For a stranger only the caller has to be text; a broken id or time passes. Ids are
    // 1 to 64 bytes without control characters, which includes U+0085 but not U+00A0. Both ends of
    // the time window are allowed, and duplicate ids matter only among kept calls.
    const struct {
        const char* name;
        json reply;
        bool accepted;
    } cases[] = {
        {"server_time 86400", reply(json::array(), 86400), true},
        {"server_time 86399", reply(json::array(), 86399), false},
        {"server_time fraction", with(reply(json::array()), "server_time", 200000.0), false},
        {"server_time text", with(reply(json::array()), "server_time", "200000"), false},
        {"server_time beyond signed 64 bits",
         with(reply(json::array()), "server_time", 18446744073709551615u), false},
        {"server_time missing", without(reply(json::array()), "server_time"), false},
        {"retention 86400.0", with(reply(json::array()), "retention_seconds", 86400.0), false},
        {"retention 86401", with(reply(json::array()), "retention_seconds", 86401), false},
        {"retention missing", without(reply(json::array()), "retention_seconds"), false},
        {"missed not an array", reply(json::object()), false},
        {"missed missing", without(reply(json::array()), "missed"), false},
        {"100 elements", reply(many(100, "install-a")), true},
        {"101 elements, all skipped", reply(many(101, "install-stranger")), false},
        {"truncated null", with(reply(json::array()), "truncated", nullptr), false},
        {"truncated text", with(reply(json::array()), "truncated", "true"), false},
        {"truncated true", with(reply(json::array()), "truncated", true), true},
        {"not an object", json::array(), false},
        {"element not an object", reply(json::array({"install-a"})), false},
        {"caller not a text", reply(json::array({with(good, "caller", 7)})), false},
        {"caller missing", reply(json::array({without(good, "caller")})), false},
        {"stranger with broken id and time", reply(json::array({call("install-x", 5, "soon")})), true},
        {"id of 64 bytes", reply(json::array({call("install-a", std::string(64, 'i'), 150000)})), true},
        {"id of 65 bytes", reply(json::array({call("install-a", std::string(65, 'i'), 150000)})), false},
        {"empty id", reply(json::array({call("install-a", "", 150000)})), false},
        {"id with a tab", reply(json::array({call("install-a", "call\t1", 150000)})), false},
        {"id with U+007F", reply(json::array({call("install-a", "call\x7f", 150000)})), false},
        {"id with U+0085", reply(json::array({call("install-a", "call\u0085", 150000)})), false},
        {"id with U+00A0", reply(json::array({call("install-a", "call\u00a0", 150000)})), true},
        {"id a number", reply(json::array({call("install-a", 1, 150000)})), false},
        {"id missing", reply(json::array({without(good, "id")})), false},
        {"created at the lower bound", reply(json::array({call("install-a", "c", 200000 - 86400)})), true},
        {"created at server_time", reply(json::array({call("install-a", "c", 200000)})), true},
        {"created a second too old", reply(json::array({call("install-a", "c", 200000 - 86401)})), false},
        {"created a second ahead", reply(json::array({call("install-a", "c", 200001)})), false},
        {"created a fraction", reply(json::array({call("install-a", "c", 150000.5)})), false},
        {"created missing", reply(json::array({without(good, "created")})), false},
        {"duplicate kept ids", reply(json::array({good, call("install-b", "call-1", 160000)})), false},
        {"duplicate skipped ids",
         reply(json::array({call("install-x", "dup", 1), call("install-y", "dup", 1), good})), true},
    };
    for (const auto& c : cases) {
        const auto parsed = missed_calls::parse(c.reply, contacts);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.name;
        if (!parsed) {
            // The rules share one error text, so the case name is what tells which of them failed.
            EXPECT_EQ(parsed.error().text(), missed_calls::invalid_response) << c.name;
        }
    }
}

TEST(MissedCalls, KeepsSavedContactsNewestFirstAndTiesById) {
    // The input is out of order on purpose, with three calls at 150000 to force ties and a
    // stranger recent enough to rank second if it were kept.
    const auto parsed = missed_calls::parse(reply(json::array({
                                                call("install-a", "b-tie", 150000),
                                                call("install-stranger", "s", 190000),
                                                call("install-b", "old", 120000),
                                                call("install-a", "new", 199000),
                                                call("install-b", "a-tie", 150000),
                                                call("install-a", "B-tie", 150000),
                                            })),
                                            contacts);
    ASSERT_TRUE(parsed);
    // Ties follow byte order and not the alphabet: B is 0x42 and a is 0x61, so B-tie comes before
    // a-tie.
    const std::vector<missed_calls::Entry> expected = {
        {"new", "install-a", 199000},   {"B-tie", "install-a", 150000}, {"a-tie", "install-b", 150000},
        {"b-tie", "install-a", 150000}, {"old", "install-b", 120000},
    };
    EXPECT_EQ(parsed->entries, expected);
    // The reply has no truncated key, which reads as false.
    EXPECT_FALSE(parsed->truncated);
}

TEST(MissedCalls, NoSavedContactsOnlyAsksForATextCaller) {
    // With an empty contact list install-a is a stranger as well, so its empty id and text time
    // are not examined.
    const auto parsed = missed_calls::parse(reply(json::array({call("install-a", "", "x")})), {});
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->entries.empty());
}

TEST(MissedCalls, ClearIsConfirmedOnlyByBooleanTrue) {
    // Values that merely look true, such as 1 or the text "true", do not confirm. Replies without
    // the key, or that are not an object, give false as well instead of throwing.
    const std::pair<json, bool> cases[] = {
        {{{"cleared", true}}, true},     {{{"cleared", false}}, false}, {{{"cleared", "true"}}, false},
        {{{"cleared", 1}}, false},       {json::object(), false},       {json::array({true}), false},
        {{{"cleared", nullptr}}, false},
    };
    // Inside the loop, reply is the table's JSON value and hides the helper function of that name.
    for (const auto& [reply, confirmed] : cases)
        EXPECT_EQ(missed_calls::clear_confirmed(reply), confirmed) << reply.dump();
}

}  // namespace
