// Reading call records the way the worker and the session do.
#include <gtest/gtest.h>

#include "calling/voice_call_signalling.h"

namespace {

TEST(VoiceCallSignalling, ActiveIsExactlyTheThreeLiveStates) {
    // The match is exact, so a capital letter or a trailing space makes a record inactive. A state
    // that is missing or not text, or a record that is not an object, gives false instead of an
    // error.
    const std::pair<nlohmann::json, bool> cases[] = {
        {{{"state", "ringing"}}, true},
        {{{"state", "connecting"}}, true},
        {{{"state", "connected"}}, true},
        {{{"state", "Ringing"}}, false},
        {{{"state", "ringing "}}, false},
        {{{"state", "ended"}}, false},
        {{{"state", "declined"}}, false},
        {{{"state", 1}}, false},
        {{{"state", nullptr}}, false},
        {nlohmann::json::object(), false},
        {"ringing", false},
    };
    for (const auto& [record, expected] : cases) EXPECT_EQ(voice_call::active(record), expected) << record;
}

TEST(VoiceCallSignalling, StateAndReasonFallBackWhenMissingOrNotText) {
    // A record without a state counts as failed, whereas a reason that is not text becomes an
    // empty string.
    EXPECT_EQ(voice_call::state_of({{"reason", "x"}}), "failed");
    EXPECT_EQ(voice_call::reason_of({{"reason", 5}}), "");
    EXPECT_EQ(voice_call::ended_text(voice_call::state_of({{"reason", "gone"}}), "gone"), "failed: gone");
    // The separator stays even when there is no reason, so the text ends in a colon and a space.
    EXPECT_EQ(voice_call::ended_text("expired", ""), "expired: ");
    // A declined call has a fixed sentence, and the reason given is ignored.
    EXPECT_EQ(voice_call::ended_text("declined", "whatever"), "The person you called is unavailable.");
}

TEST(VoiceCallSignalling, ASessionFindsOnlyItsOwnRecord) {
    // The first id is a number on purpose. Looking for the text "7" must not match it, although
    // first_active still returns that record.
    nlohmann::json reply = {{"calls",
                             {{{"id", 7}, {"state", "ringing"}},
                              {{"id", "call-b"}, {"state", "ended"}},
                              {{"id", "call-a"}, {"state", "connected"}}}}};
    EXPECT_EQ((*voice_call::own_record(reply, "call-a"))["state"], "connected");
    EXPECT_EQ(voice_call::own_record(reply, "7").error().text(),
              voice_call::reason::call_no_longer_available);
    EXPECT_EQ(voice_call::own_record({{"calls", nlohmann::json::array()}}, "call-a").error().text(),
              voice_call::reason::call_no_longer_available);
    // A list of the wrong type is reported just like a call that is no longer listed.
    EXPECT_EQ(voice_call::own_record({{"calls", "x"}}, "call-a").error().text(),
              voice_call::reason::call_no_longer_available);
    // The first live record in list order wins: 7 is ringing and comes before the connected
    // "call-a".
    EXPECT_EQ((*voice_call::first_active(reply))["id"], 7);
}

TEST(VoiceCallSignalling, OfferAndAnswerAreReadFromTheirJsonText) {
    nlohmann::json description = {{"sdp", "v=0\r\n"}, {"type", "answer"}};
    // The first dereference opens the result, the second the optional inside it; the record holds
    // the answer as JSON text, not as an object.
    EXPECT_EQ(**voice_call::answer_of({{"answer", description.dump()}, {"state", "ringing"}}), description);
    // A null or absent answer is a success with nothing in it, so a caller can tell "not answered
    // yet" from a broken record.
    EXPECT_FALSE(voice_call::answer_of({{"answer", nullptr}})->has_value());
    EXPECT_FALSE(voice_call::answer_of(nlohmann::json::object())->has_value());
    EXPECT_EQ(voice_call::answer_of({{"answer", 3}}).error().text(), voice_call::reason::answer_missing);
    EXPECT_EQ(voice_call::answer_of({{"answer", "{not json"}}).error().kind(), error::Kind::json);
    // An offer has no such empty case: an object in place of text, or no offer at all, is an
    // error.
    EXPECT_EQ(voice_call::offer_of({{"offer", description}}).error().text(),
              voice_call::reason::missing_offer);
    EXPECT_EQ(voice_call::offer_of(nlohmann::json::object()).error().text(),
              voice_call::reason::missing_offer);
    // This text parses but has no sdp, and it is reported as the same kind of error as text that
    // is not JSON.
    EXPECT_EQ(voice_call::offer_of({{"offer", R"({"type":"offer"})"}}).error().kind(), error::Kind::json);
}

TEST(VoiceCallSignalling, BodiesListTheirKeysInSortedOrder) {
    // Written with type first; nlohmann::json sorts its keys, so sdp leads in the texts expected
    // below.
    nlohmann::json offer = {{"type", "offer"}, {"sdp", "v=0"}};
    EXPECT_EQ(voice_call::call_body(offer, "install-b").dump(),
              R"({"offer":{"sdp":"v=0","type":"offer"},"recipient":"install-b"})");
    // The description passes through unchanged: its type still reads "offer" inside an answer
    // body.
    EXPECT_EQ(voice_call::answer_body(offer, "call-1").dump(),
              R"({"answer":{"sdp":"v=0","type":"offer"},"call_id":"call-1"})");
    // A numeric id stays a number and is not turned into text.
    EXPECT_EQ(voice_call::call_id_body(7).dump(), R"({"call_id":7})");
}

}  // namespace
