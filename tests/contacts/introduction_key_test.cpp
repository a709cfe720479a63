// The introduction service's verifying key: only a configured key of full order is ever used.
#include <gtest/gtest.h>

#include <string>

#include "contacts/inbound_introduction.h"
#include "contacts/olvane_introduction.h"
#include "platform/settings.h"
#include "support/fixtures.h"
#include "vectors.h"

namespace {

// Covers the verifying key from its text form to its use. Keys of small order must be refused by
// decode_public_key itself, before a signature is looked at. The second test then goes through
// settings and present_introduction, to show that an unset or refused key ends the presentation
// with the decoder's own error.
TEST(IntroductionKey, KeysOfSmallOrderAreRefusedWhenDecoded) {
    const char* small_order[] = {
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",  // all zeros (order 4)
        "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",  // the neutral element
        "7P///////////////////////////////////////38=",  // order 2
        "7f///////////////////////////////////////38=",  // zero written as p (order 4)
        "JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/AU=",  // order 8
        "xxdqcD1N2E+6PAt2DRBnDyogU/osOczGTsf9d5KsA3o=",  // order 8
    };
    for (const char* key : small_order) {
        auto decoded = olvane_introduction::decode_public_key(key);
        ASSERT_FALSE(decoded) << key;
        EXPECT_EQ(decoded.error().text(), "INTRODUCTION_PUBLIC_KEY_INVALID") << key;
    }
    // A decoder that refused everything would pass the loop, so one good key has to get through.
    EXPECT_TRUE(olvane_introduction::decode_public_key(vectors::public_key_b64()));
}

TEST(IntroductionKey, NothingIsBuiltIn) {
    // Removing the variable keeps a key from the surrounding environment out of the test.
    fixtures::ScopedEnv unset("FERROLIN_INTRODUCTION_KEY", std::nullopt);
    EXPECT_EQ(settings::introduction_key(), "");
    EXPECT_EQ(olvane_introduction::decode_public_key(settings::introduction_key()).error().text(),
              "INTRODUCTION_PUBLIC_KEY_LENGTH_INVALID");

    fixtures::Profile profile;
    fixtures::write_file(profile.beta() / "installation-id.txt", "seat-local\n");
    vectors::Body body;
    // The sender's seat differs from the local one, so this is not an introduction from the
    // installation to itself.
    body.from_seat_id = "seat-remote";
    fixtures::write_file(profile.root() / "intro.json", vectors::sign(body).canonical);
    auto presented = inbound_introduction::present_introduction(profile.root() / "intro.json");
    ASSERT_FALSE(presented);
    EXPECT_EQ(presented.error().text(), "INTRODUCTION_PUBLIC_KEY_LENGTH_INVALID");
    // The second presentation must see the new value, so the key is read again for each call.
    // Scoped objects end in reverse order: this one goes before the unset one.
    fixtures::ScopedEnv zeros("FERROLIN_INTRODUCTION_KEY", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    presented = inbound_introduction::present_introduction(profile.root() / "intro.json");
    ASSERT_FALSE(presented);
    EXPECT_EQ(presented.error().text(), "INTRODUCTION_PUBLIC_KEY_INVALID");
}

}  // namespace
