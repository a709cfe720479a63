// Received introduction files: presenting, declining and accepting them, on a real
// temporary data folder with records signed by an independent implementation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "contacts/inbound_introduction.h"
#include "platform/crypto.h"
#include "support/fixtures.h"
#include "vectors.h"

namespace {

namespace fs = std::filesystem;

// Calls the introduction functions in-process and checks their results, error kinds and files.
// Records are built by from and vectors::sign, stored by Seat::file, and then presented, declined
// or accepted by path. The functions get no seat as an argument: they find the data folder, the
// own id and the public key through the process environment that a Seat sets up, so a Seat has to
// exist before they are called. Accepting stamps the current time, which the exact file comparison
// brackets between two readings of the clock.
std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// A seat with its own data folder, trusting the test issuer's key.
struct Seat {
    // An empty id writes no file at all, which stands for a seat that has no installation id yet.
    explicit Seat(const std::string& id) {
        if (!id.empty()) fixtures::write_file(profile.beta() / "installation-id.txt", id + "\n");
    }
    fs::path contacts() const { return profile.local_app_data() / "Ferrolin" / "Contacts"; }
    fs::path file(const std::string& name, const std::string& text) const {
        fixtures::write_file(profile.root() / name, text);
        return profile.root() / name;
    }

    fixtures::Profile profile;
    // Set for the whole process and restored when the Seat goes out of scope.
    fixtures::ScopedEnv key{"FERROLIN_INTRODUCTION_KEY", vectors::public_key_b64()};
};

// A snapshot of paths and sizes, with 0 for anything but a regular file. The set makes two
// snapshots comparable whatever order the directory is walked in.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        out.insert(entry.path().string() + ":" +
                   std::to_string(fs::is_regular_file(entry) ? fs::file_size(entry) : 0));
    return out;
}

// Sets only the fields the tests vary. The rest, including the dates, keep the defaults of Body.
vectors::Body from(const std::string& seat, const std::string& id = "intro-0001") {
    vectors::Body body;
    body.from_seat_id = seat;
    body.introduction_id = id;
    return body;
}

TEST(InboundIntroduction, PresentDescribesTheFileAndItsBytes) {
    Seat seat("seat-local");
    auto vector = vectors::sign(from("seat-remote"));
    auto path = seat.file("intro.json", vector.canonical);
    auto first = inbound_introduction::present_introduction(path);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->path, path);
    EXPECT_EQ(first->introduction.introduction.from_seat_id, "seat-remote");
    EXPECT_EQ(first->sha256, crypto::hex(crypto::sha256(vector.canonical)));
    EXPECT_EQ(inbound_introduction::present_introduction(path)->sha256, first->sha256);

    // A trailing space leaves the JSON and its signature valid but changes the file. The hash must
    // follow the raw bytes, not the canonical form.
    auto spaced =
        inbound_introduction::present_introduction(seat.file("spaced.json", vector.canonical + " "));
    ASSERT_TRUE(spaced);
    EXPECT_NE(spaced->sha256, first->sha256);
    EXPECT_EQ(spaced->sha256, crypto::hex(crypto::sha256(vector.canonical + " ")));
}

TEST(InboundIntroduction, DeclineVerifiesAndChangesNothing) {
    Seat seat("seat-local");
    auto path = seat.file("intro.json", vectors::sign(from("seat-remote")).canonical);
    // Taken after the introduction is stored, so that file belongs to the state that must not
    // change.
    auto before = tree(seat.profile.root());
    auto declined = inbound_introduction::decline_introduction(path);
    ASSERT_TRUE(declined) << declined.error().text();
    EXPECT_EQ(declined->introduction.introduction.introduction_id, "intro-0001");
    EXPECT_EQ(tree(seat.profile.root()), before);

    vectors::Body expired = from("seat-remote");
    expired.issued_at_unix = 1000;
    expired.expires_at_unix = 2000;
    auto refused =
        inbound_introduction::decline_introduction(seat.file("old.json", vectors::sign(expired).canonical));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "REMOTE_INTRODUCTION_VERIFY_FAILED:Introduction(Expired)");
    EXPECT_EQ(refused.error().kind(), error::Kind::other);
}

TEST(InboundIntroduction, PresentFailuresPassTheirErrorsUp) {
    Seat seat("seat-local");
    auto good = vectors::sign(from("seat-remote")).canonical;
    auto forged = good;
    // The replacement has the same length and keeps the JSON well-formed, so only the signature
    // can reveal the change.
    forged.replace(forged.find("intro-0001"), 10, "intro-0002");
    auto fifo = seat.profile.root() / "fifo.json";
    // Reading a pipe without a writer would block, so it has to be refused by its type and not by
    // reading it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        fs::path path;
        error::Kind kind;
        std::string text;  // empty: any text
    };
    // The big file is a valid introduction followed by 1 MiB of spaces. Trailing space alone is
    // accepted, so only the size can refuse it.
    const Case cases[] = {
        {seat.profile.root() / "missing.json", error::Kind::not_found, ""},
        {fifo, error::Kind::other, "NOT_A_REGULAR_FILE"},
        {seat.file("big.json", good + std::string(1024 * 1024, ' ')), error::Kind::other, "FILE_TOO_LARGE"},
        {seat.file("bad.json", "{\"introduction\":"), error::Kind::json, ""},
        {seat.file("forged.json", forged), error::Kind::other,
         "REMOTE_INTRODUCTION_VERIFY_FAILED:InvalidSignature"},
    };
    for (const auto& c : cases) {
        auto result = inbound_introduction::present_introduction(c.path);
        // Stops the test here, because the result holds an error to read only if the call failed.
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error().kind(), c.kind) << c.path << ": " << result.error().text();
        if (!c.text.empty()) {
            EXPECT_EQ(result.error().text(), c.text);
        }
    }
    // The text is valid base64 but decodes to 31 bytes, so it is the length check that fails. It
    // hides the seat's key until the end of the test and must therefore come after the loop.
    fixtures::ScopedEnv short_key("FERROLIN_INTRODUCTION_KEY", crypto::base64_encode(std::string(31, 'k')));
    EXPECT_EQ(inbound_introduction::present_introduction(seat.file("ok.json", good)).error().text(),
              "INTRODUCTION_PUBLIC_KEY_LENGTH_INVALID");
}

TEST(InboundIntroduction, AcceptWritesTheRelationshipFileExactly) {
    Seat seat("seat-local");
    // Quotes and a backslash must come out escaped in the file, while the accented letter must
    // stay as plain UTF-8.
    auto vector = vectors::sign(from("seat-remote", "intro-\"quoted\"\\"), "issuer", "entitlement-\xc3\xa9");
    auto path = seat.file("intro.json", vector.canonical);
    // Whole seconds are read before and after the call, and the stored time must lie between them,
    // both ends included.
    auto before = unix_now();
    auto accepted = inbound_introduction::accept_introduction(path);
    auto after = unix_now();
    ASSERT_TRUE(accepted) << accepted.error().text();
    const auto& [relationship, file] = *accepted;

    std::string id = vectors::contact_id("seat-local", "seat-remote");
    EXPECT_EQ(file, seat.contacts() / (id + ".json"));
    // The extension takes 5 of the 45 characters, which leaves 40 for the contact id.
    EXPECT_EQ(file.filename().string().size(), 45u);
    EXPECT_GE(relationship.accepted_at_unix, before);
    EXPECT_LE(relationship.accepted_at_unix, after);
    // Field order, indentation and the final newline are all fixed. The local seat is seat_a
    // because "seat-local" sorts before "seat-remote", not because it accepted.
    std::string expected =
        "{\n"
        "  \"schema\": \"ferrolin-contact-relationship-v2\",\n"
        "  \"contact_id\": \"" +
        id +
        "\",\n"
        "  \"seat_a_id\": \"seat-local\",\n"
        "  \"seat_b_id\": \"seat-remote\",\n"
        "  \"introducing_seat_id\": \"seat-remote\",\n"
        "  \"accepted_by_seat_id\": \"seat-local\",\n"
        "  \"introducing_seat_entitlement_id\": \"entitlement-\xc3\xa9\",\n"
        "  \"source_introduction_id\": \"intro-\\\"quoted\\\"\\\\\",\n"
        "  \"source_introduction_sha256\": \"" +
        crypto::hex(crypto::sha256(vector.canonical)) +
        "\",\n"
        "  \"accepted_at_unix\": " +
        std::to_string(relationship.accepted_at_unix) +
        "\n"
        "}\n";
    // The time is the one value not known beforehand, so it is taken from the returned
    // relationship. This also ties the file to the result.
    EXPECT_EQ(fixtures::read_file(file), expected);
    // Nothing but the relationship is left in the folder (no temporary file).
    EXPECT_EQ(std::distance(fs::directory_iterator(seat.contacts()), fs::directory_iterator()), 1);
    auto reread = inbound_introduction::parse_relationship(expected);
    ASSERT_TRUE(reread);
    // Reading the text back must give the same relationship, so the writer and the reader agree on
    // every compared field.
    EXPECT_EQ(*reread, relationship);
}

TEST(InboundIntroduction, SecondAcceptOfTheSamePairMeetsTheFirstFile) {
    Seat seat("seat-local");
    auto first = inbound_introduction::accept_introduction(
        seat.file("a.json", vectors::sign(from("seat-remote", "i-1")).canonical));
    ASSERT_TRUE(first);
    auto written = fixtures::read_file(first->second);
    // The introduction is a different one, but the contact id comes from the two seats alone, so
    // it leads to the file that already exists.
    auto second = inbound_introduction::accept_introduction(
        seat.file("b.json", vectors::sign(from("seat-remote", "i-2")).canonical));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), error::Kind::already_exists);
    // The first acceptance stays as it was, including its source introduction i-1.
    EXPECT_EQ(fixtures::read_file(first->second), written);
    // The refused attempt must not leave a partly written file behind either.
    EXPECT_EQ(std::distance(fs::directory_iterator(seat.contacts()), fs::directory_iterator()), 1);
}

TEST(InboundIntroduction, SelfIntroductionCreatesNothing) {
    Seat seat("seat-local");
    // The introducing seat has the local seat's id in an otherwise valid record.
    auto result = inbound_introduction::accept_introduction(
        seat.file("self.json", vectors::sign(from("seat-local")).canonical));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "SELF_CONTACT_NOT_PERMITTED");
    EXPECT_FALSE(fs::exists(seat.contacts()));
}

TEST(InboundIntroduction, VerificationFailsBeforeTheOwnIdIsRead) {
    Seat seat("");  // no installation id yet
    vectors::Body expired = from("seat-remote");
    expired.issued_at_unix = 1;
    expired.expires_at_unix = 2;
    auto result =
        inbound_introduction::accept_introduction(seat.file("old.json", vectors::sign(expired).canonical));
    // Both the record and the own id are unusable here. Getting the verification error shows which
    // one is looked at first.
    EXPECT_EQ(result.error().text(), "REMOTE_INTRODUCTION_VERIFY_FAILED:Introduction(Expired)");
    auto valid = inbound_introduction::accept_introduction(
        seat.file("new.json", vectors::sign(from("seat-remote")).canonical));
    // With a valid record the call gets past verification and then fails on the absent id file.
    EXPECT_EQ(valid.error().kind(), error::Kind::not_found);
}

TEST(InboundIntroduction, BothSeatsDeriveTheSameContact) {
    Seat x("seat-x");
    auto on_x =
        inbound_introduction::accept_introduction(x.file("y.json", vectors::sign(from("seat-y")).canonical));
    // Built only after x has accepted, because from here on the environment belongs to y and the
    // next call acts for it.
    Seat y("seat-y");
    auto on_y =
        inbound_introduction::accept_introduction(y.file("x.json", vectors::sign(from("seat-x")).canonical));
    ASSERT_TRUE(on_x && on_y);
    EXPECT_EQ(on_x->first.contact_id, on_y->first.contact_id);
    EXPECT_EQ(on_x->second.filename(), on_y->second.filename());
    EXPECT_EQ(on_x->first.seat_a_id, "seat-x");
    // seat_a is the smaller id on both sides, whoever accepts. Only the introducing and accepting
    // fields depend on the side.
    EXPECT_EQ(on_y->first.seat_a_id, "seat-x");
    EXPECT_EQ(on_y->first.introducing_seat_id, "seat-x");
    EXPECT_EQ(on_x->first.contact_id, vectors::contact_id("seat-x", "seat-y"));
}

TEST(InboundIntroduction, SeatOrderAndContactIdMatchAnIndependentDigest) {
    struct Case {
        std::string one, other, seat_a;
    };
    // The expected third value is the smaller of the two. For "b" and "abc" the first byte settles
    // it, 0x62 against 0x61, so "abc" wins although it is longer; "Seat" precedes "seat" because
    // 0x53 is below 0x73.
    const Case cases[] = {
        {"abcd", "abc", "abc"},                 // a prefix is smaller
        {"b", "abc", "abc"},                    // the first differing byte decides, not the length
        {"seat-\xc3\xa9", "seat-z", "seat-z"},  // bytes compare unsigned: 0xC3 is above 'z'
        {"Seat", "seat", "Seat"},
    };
    for (const auto& c : cases) {
        // Each pair is tried both ways round, since two seats name themselves in opposite order
        // and must still reach one contact id.
        for (const auto& [one, other] : {std::pair{c.one, c.other}, std::pair{c.other, c.one}}) {
            EXPECT_EQ(inbound_introduction::seat_order(one, other).first, c.seat_a) << one;
            EXPECT_EQ(inbound_introduction::contact_id(one, other), vectors::contact_id(one, other)) << one;
        }
    }
}

TEST(InboundIntroduction, RelationshipReaderIsStrict) {
    // The ten values stand in the order of the fields, so the reader can also take them as a plain
    // array. The fourth is seat_b_id and the last, the only number, is the time.
    const std::string fields =
        "\"ferrolin-contact-relationship-v2\",\"contact-1\",\"a\",\"b\",\"b\",\"a\",\"e\",\"i\",\"h\",7";
    auto array = inbound_introduction::parse_relationship("[" + fields + "]");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->seat_b_id, "b");
    EXPECT_EQ(array->accepted_at_unix, 7u);
    // Each text breaks one rule. An object lacking several fields is reported by the first one
    // missing, here contact_id, and a repeated field is reported before the missing ones.
    const std::pair<std::string, std::string> refused[] = {
        {"[" + fields + ",1]", "invalid length 11, expected struct ContactRelationship with 10 elements"},
        {"[]", "invalid length 0, expected struct ContactRelationship with 10 elements"},
        {"{\"schema\":\"x\",\"schema\":\"y\"}", "duplicate field `schema`"},
        {"{\"schema\":\"x\"}", "missing field `contact_id`"},
        {"null", "invalid type: null, expected struct ContactRelationship"},
        {"\xEF\xBB\xBF[" + fields + "]", "expected value at line 1 column 1: byte-order mark"},
    };
    for (const auto& [text, error] : refused)
        EXPECT_EQ(inbound_introduction::parse_relationship(text).error().text(), error) << text;
}

TEST(InboundIntroduction, ContactsDirectoryNeedsTheDataFolder) {
    // Unsets every variable the folder could be derived from, not only the one that the error
    // names.
    fixtures::ScopedEnv local("LOCALAPPDATA", std::nullopt), data("XDG_DATA_HOME", std::nullopt),
        home("HOME", std::nullopt);
    EXPECT_EQ(inbound_introduction::contacts_directory().error().text(), "LOCALAPPDATA_NOT_AVAILABLE");
    // Setting this one variable is enough, as the other two are still unset. The guards undo their
    // changes in reverse order.
    fixtures::ScopedEnv set("LOCALAPPDATA", "/somewhere");
    EXPECT_EQ(inbound_introduction::contacts_directory().value(), fs::path("/somewhere/Ferrolin/Contacts"));
}

}  // namespace
