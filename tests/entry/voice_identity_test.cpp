// The seat identity on a temporary profile: creation, adoption and every refusal.
#include "entry/voice_identity.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <type_traits>

#include "entry/beta_authority.h"
#include "platform/crypto.h"
#include "platform/protection.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;

// Raw file contents, so comparing two readings shows any rewrite. The key is the protected blob as
// stored, not the seed inside it.
struct Files {
    std::string id, key, binding;
};

// The installation id lives in the beta folder, the key and its binding in the voice folder; tests
// that remove or replace a file depend on this split.
Files read_all(const fixtures::Profile& p) {
    return {fixtures::read_file(p.beta() / "installation-id.txt"),
            fixtures::read_file(p.voice() / "device-key.dpapi"),
            fixtures::read_file(p.voice() / "device-binding.json")};
}

// An unexpected success gives an empty string, so the caller's comparison with a real text fails
// too, and error() is not read from a result that holds an identity.
std::string prepare_error() {
    auto identity = voice_identity::Identity::prepare();
    EXPECT_FALSE(identity);
    return identity ? std::string() : identity.error().text();
}

TEST(VoiceIdentity, FreshProfileCreatesThreeFilesAndASecondStartChangesNone) {
    // The profile has to exist before prepare runs: prepare takes no arguments and finds its
    // folders through the environment.
    fixtures::Profile profile;
    auto identity = voice_identity::Identity::prepare();
    ASSERT_TRUE(identity) << identity.error().text();

    Files first = read_all(profile);
    // 45 bytes are "install-" with 8, the UUID with 36 and one newline. The identity reports the
    // first 44, without the newline.
    EXPECT_EQ(first.id.size(), 45u);
    EXPECT_TRUE(std::regex_match(first.id,
                                 std::regex("install-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                            "[0-9a-f]{12}\n")));
    EXPECT_EQ(identity->installation_id(), first.id.substr(0, 44));
    // Opens the key file independently of Identity and derives the public key again, which proves
    // that the stored seed and the reported key belong together.
    auto seed = protection::unprotect(first.key);
    ASSERT_TRUE(seed);
    EXPECT_EQ(seed->size(), 32u);
    EXPECT_EQ(crypto::base64_encode(crypto::SigningKey::from_seed(*seed).public_key()),
              identity->public_key());
    // The exact bytes are compared here: compact, installation_id first, no newline at the end.
    // Later starts compare the file by value only.
    EXPECT_EQ(first.binding, "{\"installation_id\":\"" + identity->installation_id() +
                                 "\",\"public_key_b64\":\"" + identity->public_key() + "\"}");
    // A 32-byte key makes eleven base64 groups of four characters, the last one padded: 44.
    EXPECT_EQ(identity->public_key().size(), 44u);

    auto again = voice_identity::Identity::prepare();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->public_key(), identity->public_key());
    Files second = read_all(profile);
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.key, first.key);
    EXPECT_EQ(second.binding, first.binding);
    // Only the three files: no temporary file is left in either folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(profile.voice()), fs::directory_iterator()), 2);
    EXPECT_EQ(std::distance(fs::directory_iterator(profile.beta()), fs::directory_iterator()), 1);
}

// Each block takes pieces away from a finished profile. The files that remain set it apart from a
// first start, where the same absence leads to creation. The first two blocks also check that the
// refusal left no new file behind, since a fresh id or key would be a different identity.
TEST(VoiceIdentity, MissingPiecesAreNeverReinvented) {
    {
        fixtures::Profile profile;
        ASSERT_TRUE(voice_identity::Identity::prepare());
        fs::remove(profile.beta() / "installation-id.txt");
        EXPECT_EQ(prepare_error(), voice_identity::installation_missing);
        EXPECT_FALSE(fs::exists(profile.beta() / "installation-id.txt"));
    }
    {
        fixtures::Profile profile;
        ASSERT_TRUE(voice_identity::Identity::prepare());
        fs::remove(profile.voice() / "device-key.dpapi");
        EXPECT_EQ(prepare_error(), voice_identity::device_key_missing);
        EXPECT_FALSE(fs::exists(profile.voice() / "device-key.dpapi"));
    }
    {
        // Only a binding left: the installation id is reported first.
        fixtures::Profile profile;
        ASSERT_TRUE(voice_identity::Identity::prepare());
        fs::remove(profile.beta() / "installation-id.txt");
        fs::remove(profile.voice() / "device-key.dpapi");
        EXPECT_EQ(prepare_error(), voice_identity::installation_missing);
    }
}

// The binding holds nothing but the id and the public key, both of which can be had from the other
// two files. That makes it the one file whose loss is repaired instead of refused.
TEST(VoiceIdentity, LostBindingIsPublishedAgainWithTheSameContent) {
    fixtures::Profile profile;
    ASSERT_TRUE(voice_identity::Identity::prepare());
    std::string binding = read_all(profile).binding;
    fs::remove(profile.voice() / "device-binding.json");
    ASSERT_TRUE(voice_identity::Identity::prepare());
    EXPECT_EQ(read_all(profile).binding, binding);
}

TEST(VoiceIdentity, BindingIsComparedAsAJsonValue) {
    fixtures::Profile profile;
    auto identity = voice_identity::Identity::prepare();
    ASSERT_TRUE(identity);
    fs::path binding = profile.voice() / "device-binding.json";
    auto value = nlohmann::json::parse(fixtures::read_file(binding));

    fs::remove(binding);
    // Indentation and a final newline change the bytes but not the value, so prepare must still
    // accept the file.
    fixtures::write_file(binding, value.dump(2) + "\n");
    EXPECT_TRUE(voice_identity::Identity::prepare());

    // An extra member, a missing member and a different id: the whole object has to be equal, not
    // just the members that prepare knows. Each lambda works on its own copy of value, so a case
    // carries a single change.
    const nlohmann::json mismatches[] = {
        [&] {
            auto v = value;
            v["extra"] = 1;
            return v;
        }(),
        [&] {
            auto v = value;
            v.erase("public_key_b64");
            return v;
        }(),
        [&] {
            auto v = value;
            v["installation_id"] = "install-other";
            return v;
        }(),
    };
    for (const auto& mismatch : mismatches) {
        fs::remove(binding);
        fixtures::write_file(binding, mismatch.dump());
        EXPECT_EQ(prepare_error(), voice_identity::identity_mismatch) << mismatch.dump();
    }
    fs::remove(binding);
    // The brace is column 1 and the n, a possible start of null, is column 2; the o in column 3 is
    // where the parser gives up. The error kind is json, distinct from the mismatch that a
    // readable but wrong file gives.
    fixtures::write_file(binding, "{not json");
    auto broken = voice_identity::Identity::prepare();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), error::Kind::json);
    // The parser's own message, so the user learns where the file broke.
    EXPECT_NE(broken.error().text().find("parse error at line 1, column 3"), std::string::npos)
        << broken.error().text();
}

TEST(VoiceIdentity, DamagedOrForeignKeyBlobs) {
    fixtures::Profile profile;
    ASSERT_TRUE(voice_identity::Identity::prepare());
    fs::path key = profile.voice() / "device-key.dpapi";
    std::string original = fixtures::read_file(key);

    // This blob opens without error but holds 31 bytes, so the refusal must come from the check of
    // the seed's length, not from the protection.
    auto short_blob = protection::protect(std::string(31, 'k'));
    ASSERT_TRUE(short_blob);
    fixtures::write_file(key, *short_blob);
    EXPECT_EQ(prepare_error(), voice_identity::device_key_invalid);

    // 32 bytes is the right length for a seed. Code that fell back to the raw file contents would
    // accept them; the os kind shows that opening the blob failed first.
    fixtures::write_file(key, std::string(32, 'p'));  // plain bytes, not a protected blob
    auto plain = voice_identity::Identity::prepare();
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind(), error::Kind::os);

    // A single changed bit in the last byte must be enough to make the blob unusable.
    std::string flipped = original;
    flipped[flipped.size() - 1] ^= 1;
    fixtures::write_file(key, flipped);
    EXPECT_FALSE(voice_identity::Identity::prepare());

    // The same blob under another user's protection key does not open.
    fixtures::write_file(key, original);
    fixtures::TempDir other_user;
    // Only the place of the protection key moves; the identity files stay where they were.
    fixtures::ScopedEnv config("XDG_CONFIG_HOME", other_user.path().string());
    // Without this call the new folder would hold no key, and prepare would fail for a missing key
    // instead of a wrong one.
    ASSERT_TRUE(protection::protect("the other user's own key is made"));
    auto foreign = voice_identity::Identity::prepare();
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().kind(), error::Kind::os);
}

TEST(VoiceIdentity, ALostProtectionKeyIsNeverReplaced) {
    fixtures::Profile profile;
    ASSERT_TRUE(voice_identity::Identity::prepare());
    // The protection key lies in the config folder, apart from the identity files it protects, so
    // it can be lost on its own.
    const fs::path key_file = profile.config_home() / "ferrolin" / "protection.key";
    ASSERT_TRUE(fs::exists(key_file));
    const std::string original = fixtures::read_file(key_file);
    fs::remove(key_file);

    // The message ends with the full path and a period, so the user learns which file to restore.
    EXPECT_EQ(prepare_error(), std::string(protection::protection_key_missing) + key_file.string() + ".");
    EXPECT_FALSE(fs::exists(key_file)) << "a new key would block restoring the original";

    // Restoring the original is all it takes.
    fixtures::write_file(key_file, original);
    EXPECT_TRUE(voice_identity::Identity::prepare());
}

// /etc/machine-id replaced, in a mount namespace of a child of its own, by something that
// cannot be read as a file.
TEST(VoiceIdentity, AnUnreadableMachineIdIsAnError) {
    fixtures::Profile profile;
    // Makes sure a protection key exists before the fork, so that in the child only the machine id
    // can be the cause of failure.
    ASSERT_TRUE(protection::protect("seed"));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A new mount namespace needs privileges, and where any of the three calls fails, 77 tells
        // the parent to skip. The tree is made private first, because with shared propagation the
        // bind mount could spread outside the child.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("/dev/null", "/etc/machine-id", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(77);
        auto protect = protection::protect("seed");
        // These bytes would be refused as a blob anyway, so a plain failure proves nothing; the
        // start of the text shows that the machine id was the cause.
        auto unprotect = protection::unprotect(std::string(64, '\1'));
        // Assertions made in the child would not reach the parent's results, so all conditions go
        // into one exit code. Leaving by _exit also keeps the child from running destructors of
        // the profile it shares with the parent.
        const bool both = !protect && !unprotect &&
                          protect.error().text().starts_with(protection::machine_id_unreadable) &&
                          unprotect.error().text().starts_with(protection::machine_id_unreadable);
        ::_exit(both ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Tested before the final check, or a machine without the privilege would report a failure.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for this test";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The secret key is never copied with the identity: it moves, and sharers hold a pointer.
static_assert(!std::is_copy_constructible_v<voice_identity::Identity>);
static_assert(!std::is_copy_assignable_v<voice_identity::Identity>);
static_assert(std::is_move_constructible_v<voice_identity::Identity>);

TEST(VoiceIdentity, IdentityFilesAreReadUpToACap) {
    // One byte over the cap. The contents are blanks, wrong for all three files, so the common
    // error text shows that the size is judged before the contents.
    const std::string oversized(beta_authority::identity_file_cap_bytes + 1, ' ');
    for (const char* name : {"installation-id.txt", "device-key.dpapi", "device-binding.json"}) {
        // A new profile for each name, otherwise the oversized file of the previous round could be
        // the one reported.
        fixtures::Profile profile;
        ASSERT_TRUE(voice_identity::Identity::prepare());
        fs::path file =
            std::string_view(name) == "installation-id.txt" ? profile.beta() / name : profile.voice() / name;
        fixtures::write_file(file, oversized);
        EXPECT_EQ(prepare_error(), "FILE_TOO_LARGE") << name;
    }
}

TEST(VoiceIdentity, LocalAppDataMissing) {
    // No Profile is made here, as the test needs an environment that names no data folder. All
    // three variables are cleared together for that.
    fixtures::ScopedEnv a("LOCALAPPDATA", std::nullopt), b("XDG_DATA_HOME", std::nullopt),
        c("HOME", std::nullopt);
    EXPECT_EQ(prepare_error(), "LOCALAPPDATA_NOT_AVAILABLE");
}

// Two processes starting on one fresh profile at the same moment: one identity survives,
// and every file is whole.
TEST(VoiceIdentity, TwoFirstStartsAtOnceEndWithOneIdentity) {
    // Which child comes first depends on the scheduler, so a single round could miss the
    // interesting overlap.
    for (int round = 0; round < 5; ++round) {
        fixtures::Profile profile;
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        pid_t children[2];
        for (pid_t& child : children) {
            // Both children inherit both ends of the pipe. Each must close its own copy of the
            // write end, or its read would wait forever for an end of file that it holds back
            // itself.
            child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                char go;
                ::close(gate[1]);
                // Nothing is ever written: the read returns 0 once the parent closes the last
                // write end. Any other result leaves with 3, which the parent's check refuses.
                if (::read(gate[0], &go, 1) != 0) ::_exit(3);
                auto identity = voice_identity::Identity::prepare();
                // Exit codes: 0 for an identity, 1 for losing the race with the expected text, 2
                // for any other error.
                if (identity) ::_exit(0);
                ::_exit(identity.error().text() == "Existing state differs; recovery is required" ? 1 : 2);
            }
        }
        ::close(gate[0]);
        ::close(gate[1]);  // releases both children at once
        // Indexed by exit code, which is why the code is asserted to be below 3 before it is used.
        int outcomes[3] = {0, 0, 0};
        for (pid_t child : children) {
            int status = 0;
            ::waitpid(child, &status, 0);
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_LT(WEXITSTATUS(status), 3);
            outcomes[WEXITSTATUS(status)]++;
        }
        EXPECT_EQ(outcomes[2], 0);
        // The slower child may either adopt the finished files or be refused, so one or two
        // successes are both right, but none is not.
        EXPECT_GE(outcomes[0], 1);

        // A further start must open what the two left behind, and the binding must name exactly
        // the id and key it loads; files mixed from both children would fail here.
        auto settled = voice_identity::Identity::prepare();
        ASSERT_TRUE(settled) << settled.error().text();
        Files files = read_all(profile);
        EXPECT_EQ(files.id.size(), 45u);
        EXPECT_EQ(files.binding, "{\"installation_id\":\"" + settled->installation_id() +
                                     "\",\"public_key_b64\":\"" + settled->public_key() + "\"}");
    }
}

}  // namespace
