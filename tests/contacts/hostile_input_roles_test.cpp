// The introduction roles fed hostile files: what reaches the user is one bounded error line
// and nothing is written.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/fixtures.h"
#include "vectors.h"

namespace {

namespace fs = std::filesystem;

const std::string banner = fixtures::banner("stun.test.invalid:19302");

struct Seat {
    Seat() { fixtures::write_file(profile.beta() / "installation-id.txt", "seat-local\n"); }
    fs::path contacts() const { return profile.local_app_data() / "Ferrolin" / "Contacts"; }
    fs::path file(const std::string& bytes) const {
        fixtures::write_file(profile.root() / "intro.json", bytes);
        return profile.root() / "intro.json";
    }
    fixtures::ProcessResult run(const std::string& role, const fs::path& path) const {
        return fixtures::run(fixtures::quodell(), {role, path.string()},
                             {{"FERROLIN_STUN_HOST", "stun.test.invalid"},
                              {"LOCALAPPDATA", profile.local_app_data().string()},
                              {"FERROLIN_INTRODUCTION_KEY", vectors::public_key_b64()}});
    }

    fixtures::Profile profile;
};

std::string valid_introduction() {
    vectors::Body body;
    body.from_seat_id = "seat-remote";
    return vectors::sign(body).canonical;
}

const std::string roles[] = {"present", "accept", "decline"};

TEST(HostileInputRoles, AValidIntroductionFollowedByANulIsRefused) {
    Seat seat;
    auto path = seat.file(valid_introduction() + std::string("\0junk", 5));
    for (const auto& role : roles) {
        auto result = seat.run(role, path);
        EXPECT_EQ(result.exit_status, 1) << role;
        EXPECT_EQ(result.err.rfind("Error: Json { message: \"trailing characters at line ", 0), 0u)
            << role << ": " << result.err;
        EXPECT_EQ(result.out.find("CONTACT_RELATIONSHIP_ESTABLISHED=TRUE"), std::string::npos) << role;
    }
    EXPECT_FALSE(fs::exists(seat.contacts()));
}

TEST(HostileInputRoles, DeepInputsOf64KiBEndInAJsonError) {
    Seat seat;
    std::string objects, arrays;
    while (objects.size() < 64 * 1024) objects += "{\"a\":1,\"a\":";
    while (arrays.size() < 64 * 1024) arrays += "[";
    for (const auto& input : {objects, arrays}) {
        auto result = seat.run("present", seat.file(input));
        EXPECT_EQ(result.exit_status, 1) << result.err;
        EXPECT_EQ(result.err, "Error: Json { message: \"recursion limit exceeded at line 1 column " +
                                  std::to_string(input.starts_with("[") ? 129 : 129 * 11 - 10) + "\" }\n");
    }
    EXPECT_FALSE(fs::exists(seat.contacts()));
}

}  // namespace
