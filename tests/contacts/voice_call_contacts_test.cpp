// The callable contacts of a seat, read from a real Contacts folder and paired-contacts cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calling/voice_call_contacts.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using List = std::vector<std::string>;

// A complete relationship record in which only the schema and the two seats vary. The ordered JSON
// type keeps the keys as written here instead of sorting them.
std::string relationship(const std::string& seat_a, const std::string& seat_b,
                         const std::string& schema = "ferrolin-contact-relationship-v2") {
    return nlohmann::ordered_json{{"schema", schema},
                                  {"contact_id", "contact-x"},
                                  {"seat_a_id", seat_a},
                                  {"seat_b_id", seat_b},
                                  {"introducing_seat_id", seat_b},
                                  {"accepted_by_seat_id", seat_a},
                                  {"introducing_seat_entitlement_id", "e"},
                                  {"source_introduction_id", "i"},
                                  {"source_introduction_sha256", "h"},
                                  {"accepted_at_unix", 1}}
        .dump(2);
}

struct Seat {
    // An empty id writes no installation file at all, which stands for a seat that has none.
    explicit Seat(const std::string& id) {
        if (!id.empty()) fixtures::write_file(profile.beta() / "installation-id.txt", id);
    }
    fs::path contacts() const { return profile.local_app_data() / "Ferrolin" / "Contacts"; }
    void add(const std::string& name, const std::string& text) const {
        fs::create_directories(contacts());
        fixtures::write_file(contacts() / name, text);
    }
    // The owner can differ from this seat's id, to make a cache that belongs to another seat.
    void pair(const std::vector<std::string>& peers, const std::string& owner = "seat-me") const {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& peer : peers) list.push_back({{"peer", peer}, {"name", "Name of " + peer}});
        fixtures::write_file(
            profile.voice() / "paired-contacts.json",
            nlohmann::json{{"contacts", list}, {"owner", owner}, {"schema", "ferrolin-paired-contacts-v1"}}
                .dump());
    }

    fixtures::Profile profile;
};

// Puts the spaces before the last character, which for a JSON object is inside the closing brace,
// so the text stays valid and only its size changes. The text must not be empty or already longer
// than size, or the unsigned subtraction wraps round.
std::string padded_to(std::string text, std::size_t size) {
    text.insert(text.size() - 1, size - text.size(), ' ');
    return text;
}

TEST(VoiceCallContacts, OnlyThisSeatsReadableRelationshipsAndThePairedContacts) {
    Seat seat("seat-me");
    seat.add("a.json", relationship("seat-me", "seat-b"));
    seat.add("b.json", relationship("Seat-B", "seat-me"));   // this seat as seat_b
    seat.add("c.json", relationship("seat-o1", "seat-o2"));  // two other seats
    seat.add("d.json", relationship("seat-me", "seat-me"));  // both this seat
    seat.add("e.json", relationship("", "seat-me"));         // an empty other seat
    seat.add("f.json", relationship("seat-me", "seat-v1", "ferrolin-contact-relationship-v1"));
    // The ending is compared with its case, so .JSON does not count. The next two are out as well:
    // one ends in .bak, and the other is nothing but the ending.
    seat.add("g.JSON", relationship("seat-me", "seat-upper"));
    seat.add("h.json.bak", relationship("seat-me", "seat-bak"));
    seat.add(".json", relationship("seat-me", "seat-dot"));
    // One byte over the limit of 65536; the next file is exactly at it and is still read.
    seat.add("i.json", padded_to(relationship("seat-me", "seat-big"), 65537));
    seat.add("j.json", padded_to(relationship("seat-me", "seat-limit"), 65536));
    seat.add("k.json", "{\"schema\":\"ferrolin-contact-relationship-v2\"");
    seat.add("l.json", "[" + relationship("seat-me", "seat-array").substr(1));  // not a valid array
    seat.add("m.json", relationship("seat-me", "seat-b"));                      // a duplicate
    // A directory, a pipe and a dead link, all with a matching name. Opening a pipe for reading
    // waits for a writer, so a reader that did not look at the file type first would hang here.
    fs::create_directory(seat.contacts() / "n.json");
    ASSERT_EQ(::mkfifo((seat.contacts() / "o.json").c_str(), 0600), 0);
    fs::create_symlink(seat.contacts() / "nowhere", seat.contacts() / "p.json");
    seat.pair({"seat-b", "seat-p"});

    // Sorted by bytes, with capitals before small letters. Seat-B and seat-b differ in case and
    // are two contacts, while seat-b, found in two files and in the cache, is listed once.
    EXPECT_EQ(voice_call::contacts(), (List{"Seat-B", "seat-b", "seat-limit", "seat-p"}));
}

// Without its own id a seat cannot tell which side of a relationship it is on, and the paired
// cache is not used either, although it could be read.
TEST(VoiceCallContacts, WithoutAnInstallationIdNothingIsCallable) {
    Seat seat("");
    seat.add("a.json", relationship("seat-me", "seat-b"));
    seat.pair({"seat-p"});
    EXPECT_EQ(voice_call::contacts(), List{});
}

TEST(VoiceCallContacts, EachSourceFailsOnItsOwn) {
    Seat seat("seat-me");
    seat.pair({"seat-q", "seat-p"});
    // Paired as q, p and returned as p, q: the result is sorted even when it comes from one
    // source.
    EXPECT_EQ(voice_call::contacts(), (List{"seat-p", "seat-q"}));  // no Contacts folder
    seat.add("a.json", relationship("seat-me", "seat-b"));
    seat.pair({"seat-p"}, "someone-else");  // a cache of another seat is refused whole
    // The refused cache takes seat-p with it but leaves the relationship from the folder standing.
    EXPECT_EQ(voice_call::contacts(), List{"seat-b"});
}

TEST(VoiceCallContacts, AtMostAThousandEntriesAreExamined) {
    Seat seat("seat-me");
    // One valid file more than the limit. Which one is left out depends on the order in which the
    // folder is listed, so only the number is checked.
    for (int i = 0; i < 1001; ++i)
        seat.add("r" + std::to_string(i) + ".json", relationship("seat-me", "seat-" + std::to_string(i)));
    EXPECT_EQ(voice_call::contacts().size(), 1000u);
}

TEST(VoiceCallContacts, EntriesThatCannotBeReadAreSkippedAndNotCounted) {
    Seat seat("seat-me");
    // 1000 good files mixed with 1000 dead links. If the links used up the limit, good files among
    // the later entries would be dropped and the count would fall short.
    for (int i = 0; i < 1000; ++i) {
        seat.add("r" + std::to_string(i) + ".json", relationship("seat-me", "seat-" + std::to_string(i)));
        // A link to nothing: listed, but its size cannot be read.
        fs::create_symlink(seat.contacts() / "missing",
                           seat.contacts() / ("gone" + std::to_string(i) + ".json"));
    }
    EXPECT_EQ(voice_call::contacts().size(), 1000u);
}

TEST(VoiceCallContacts, WritersTemporariesDoNotCount) {
    Seat seat("seat-me");
    // 999 good files and 50 leftovers make 1049 entries, more than the limit, so leftovers that
    // counted could push good files out. They all name the peer "x": reading even one of them
    // would raise the result to 1000.
    for (int i = 0; i < 999; ++i)
        seat.add("r" + std::to_string(i) + ".json", relationship("seat-me", "seat-" + std::to_string(i)));
    // What crashed accepts leave behind, named as the writer names its temporaries.
    for (int i = 0; i < 50; ++i)
        seat.add(".r" + std::to_string(i) + ".json." + std::to_string(i) + ".tmp",
                 relationship("seat-me", "x"));
    EXPECT_EQ(voice_call::contacts().size(), 999u);
}

}  // namespace
