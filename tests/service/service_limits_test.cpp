// What one seat can do to others and to the service: floods of calls, oversized and
// deeply nested offers, new seats from one address, and faults inside the store. Each
// limit refuses with its own code and the service stays up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "platform/signed_envelope.h"
#include "service/options.h"
#include "service/store.h"
#include "support/fixtures.h"
#include "support/raw_seat.h"
#include "support/service_fixture.h"

namespace {

using raw_seat::error_of;
using raw_seat::RawSeat;

// The size counts the `sdp` text alone, not the JSON around it, which is how the tests reach the
// limit to the byte.
nlohmann::json offer_of_size(std::size_t sdp_bytes) {
    return {{"sdp", std::string(sdp_bytes, 'a')}, {"type", "offer"}};
}

nlohmann::json call_to(const RawSeat& recipient, std::size_t sdp_bytes = 100) {
    return {{"offer", offer_of_size(sdp_bytes)}, {"recipient", recipient.id}};
}

// Gives an empty string for a refusal, so a test can compare ids without the JSON access throwing.
std::string call_id_of(const raw_seat::Reply& reply) {
    return reply.second.is_object() && reply.second.contains("call_id")
               ? reply.second["call_id"].get<std::string>()
               : "";
}

// GoogleTest builds a new fixture for each test, so rate counters and calls start from zero. The
// service is declared first: it is up before the seats exist and is destroyed after them.
class ServiceLimits : public ::testing::Test {
  protected:
    service_fixture::Service service;
    RawSeat flooder{'\x11', "install-limits-flooder"};
    RawSeat victim{'\x12', "install-limits-victim"};
    RawSeat friend_seat{'\x13', "install-limits-friend"};

    // The first poll registers a seat. Without it a call to the victim would be refused as
    // recipient_unknown.
    void SetUp() override {
        for (RawSeat* seat : {&flooder, &victim, &friend_seat})
            ASSERT_EQ(seat->send("/v2/poll", nlohmann::json::object()).first, 200) << seat->id;
    }
};

TEST_F(ServiceLimits, AFloodedRecipientKeepsASmallPollAndItsOwnCalls) {
    // The flooder calls as fast as it may with the largest offers allowed, hanging each up
    // to place the next: one live call at a time, thirty a minute.
    int placed = 0;
    std::string last_refusal;
    // Ends at the first refusal; 40 is an upper bound that keeps a missing limit from looping on.
    for (int i = 0; i < 40 && last_refusal.empty(); ++i) {
        auto call = flooder.send("/v2/call", call_to(victim, 16 * 1024));
        if (call.first != 200) {
            last_refusal = error_of(call);
            break;
        }
        ++placed;
        // Refused attempts count against the rate as well.
        if (i == 0) {
            // A second call to the victim while the first is live. It is refused but still uses
            // one of the thirty attempts, which the count below depends on.
            EXPECT_EQ(error_of(flooder.send("/v2/call", call_to(victim))), "call_exists");
        }
        // Even calls are ended by the caller and odd ones by the recipient, so neither way of
        // ending a call gives attempts back.
        if (i % 2 == 0)
            ASSERT_EQ(flooder.send("/v2/hangup", {{"call_id", call_id_of(call)}}).first, 200);
        else
            ASSERT_EQ(victim.send("/v2/decline", {{"call_id", call_id_of(call)}}).first, 200);
    }
    // Thirty attempts a minute less the one refused with call_exists leaves 29 placed.
    EXPECT_EQ(placed, 29);
    EXPECT_EQ(last_refusal, "rate_limited");
    auto refused = flooder.send("/v2/call", call_to(victim));
    EXPECT_EQ(refused.first, 429);

    // The victim's own call still goes through and is the first record it sees.
    auto own = victim.send("/v2/call", call_to(friend_seat, 16 * 1024));
    ASSERT_EQ(own.first, 200) << own.second;
    auto polled = victim.send("/v2/poll", nlohmann::json::object());
    ASSERT_EQ(polled.first, 200);
    // The 29 offers came to 464 KiB of session descriptions, so this bound holds only if ended
    // calls no longer carry theirs.
    EXPECT_LT(polled.second.dump().size(), 64u * 1024);
    // The list stops at 20 although the victim has been part of 30 calls: 29 from the flooder and
    // its own.
    ASSERT_EQ(polled.second["calls"].size(), 20u);
    EXPECT_EQ(polled.second["calls"][0]["id"], call_id_of(own));
    EXPECT_EQ(polled.second["calls"][0]["state"], "ringing");
    // Calls that are over keep no session description.
    EXPECT_EQ(polled.second["calls"][1]["offer"], "");
    EXPECT_TRUE(polled.second["calls"][1]["answer"].is_null());
    auto seen = friend_seat.send("/v2/poll", nlohmann::json::object());
    ASSERT_EQ(seen.second["calls"].size(), 1u);
    // The poll carries the offer as a string of JSON text, so it is parsed before the comparison.
    // The full 16 KiB must arrive.
    EXPECT_EQ(nlohmann::json::parse(seen.second["calls"][0]["offer"].get<std::string>()),
              offer_of_size(16 * 1024));
}

TEST_F(ServiceLimits, ARecipientRingsWithAtMostEightLiveCalls) {
    // Separate callers are needed, since a second live call from one seat to the same recipient
    // would be refused with call_exists before the limit of eight was reached.
    std::vector<std::unique_ptr<RawSeat>> callers;
    for (int i = 0; i < 9; ++i) {
        callers.push_back(std::make_unique<RawSeat>(static_cast<char>(0x20 + i),
                                                    "install-limits-caller-" + std::to_string(i)));
        auto reply = callers.back()->send("/v2/call", call_to(victim));
        // error_of gives "success" for an accepted call. Callers 0 to 7 fill the eight places and
        // caller 8 is turned away.
        EXPECT_EQ(error_of(reply), i < 8 ? "success" : "recipient_busy") << i;
        if (i == 8) {
            EXPECT_EQ(reply.first, 409);
        }
    }
    // One of them ends: a place is free again.
    auto first = victim.send("/v2/poll", nlohmann::json::object());
    // Asserted before the first entry is used, and it also shows that the refused ninth call was
    // not recorded.
    ASSERT_EQ(first.second["calls"].size(), 8u);
    ASSERT_EQ(victim.send("/v2/decline", {{"call_id", first.second["calls"][0]["id"]}}).first, 200);
    // The caller that was turned away tries again, so the refusal did not bar it for good.
    EXPECT_EQ(callers.back()->send("/v2/call", call_to(victim)).first, 200);
}

TEST_F(ServiceLimits, OffersAreRebuiltAndBounded) {
    nlohmann::json extra = call_to(victim, 16 * 1024);
    // A field the service does not know. The call is accepted, but the field must not reach the
    // recipient.
    extra["offer"]["candidates"] = nlohmann::json::array({"kept nowhere"});
    ASSERT_EQ(flooder.send("/v2/call", extra).first, 200);
    auto seen = victim.send("/v2/poll", nlohmann::json::object());
    ASSERT_EQ(seen.second["calls"].size(), 1u);
    // Compared as text, so the stored offer must be exactly `sdp` and `type` in the order
    // nlohmann::json writes them, sorted by key.
    EXPECT_EQ(seen.second["calls"][0]["offer"], offer_of_size(16 * 1024).dump());

    // One byte over the limit of 16384. Another seat sends it because the flooder already has a
    // live call to the victim.
    EXPECT_EQ(error_of(friend_seat.send("/v2/call", call_to(victim, 16 * 1024 + 1))), "sdp_too_large");
    // Answers the call the poll above returned, with a description of the given size.
    auto answer = [&](std::size_t bytes) {
        return victim.send("/v2/answer", {{"answer", {{"sdp", std::string(bytes, 'b')}, {"type", "answer"}}},
                                          {"call_id", seen.second["calls"][0]["id"]}});
    };
    EXPECT_EQ(error_of(answer(16 * 1024 + 1)), "sdp_too_large");
    // The same call takes an answer of exactly the limit, so the refused one before it did not end
    // or change the call.
    EXPECT_EQ(error_of(answer(16 * 1024)), "success");
}

TEST_F(ServiceLimits, ADeeplyNestedOfferIsRefusedAndTheServiceStaysUp) {
    // Built by hand: no JSON writer should have to walk 23,000 levels.
    std::string deep = std::string(23000, '[') + std::string(23000, ']');
    // The envelope's fields are written out as text around the nested value. Time, route, seat and
    // recipient are all real, so the depth is the one thing wrong with the request.
    std::string payload =
        R"({"body":{"offer":)" + deep + R"(,"recipient":")" + victim.id + R"("},"installation_id":")" +
        flooder.id + R"(","nonce":"00000000-0000-4000-8000-999999999999","route":"/v2/call","timestamp":)" +
        std::to_string(raw_seat::now_seconds()) + R"(,"version":2})";
    // Sealed with the flooder's own key: a bad signature would be another reason to refuse, and
    // the nesting might never be looked at.
    auto reply = flooder.post("/v2/call", signed_envelope::seal(flooder.key, payload));
    EXPECT_EQ(reply.first, 400);
    EXPECT_EQ(error_of(reply), "json_too_deep");
    EXPECT_EQ(flooder.send("/v2/poll", nlohmann::json::object()).first, 200);
    // The same seat can still place a normal call, so the refused offer left no live call behind.
    EXPECT_EQ(flooder.send("/v2/call", call_to(victim)).first, 200);
}

TEST(ServiceNewSeats, OneAddressGetsAFewNewSeatsAMinute) {
    // Two new seats a minute: a and b use them up, and c is the third from the same address.
    service_fixture::Service service({.extra_arguments = {"--new-seats-per-minute", "2"}});
    RawSeat a{'\x31', "install-new-a"}, b{'\x32', "install-new-b"}, c{'\x33', "install-new-c"};
    EXPECT_EQ(a.send("/v2/poll", nlohmann::json::object()).first, 200);
    EXPECT_EQ(b.send("/v2/poll", nlohmann::json::object()).first, 200);
    auto refused = c.send("/v2/poll", nlohmann::json::object());
    EXPECT_EQ(refused.first, 429);
    EXPECT_EQ(error_of(refused), "registration_rate_limited");
    // Known seats are not new seats.
    EXPECT_EQ(a.send("/v2/poll", nlohmann::json::object()).first, 200);
    // The refused poll did not register c, so to others it does not exist.
    EXPECT_EQ(error_of(a.send("/v2/call", call_to(c))), "recipient_unknown");
}

TEST(ServiceReads, TheFirstReadAfterARingingTimeShowsTheMissedCall) {
    service_fixture::Service service({.extra_arguments = {"--ring-expiry-seconds", "1"}});
    RawSeat a{'\x35', "install-read-a"}, b{'\x36', "install-read-b"}, c{'\x37', "install-read-c"};
    // All three have to be registered first, or the calls below would have no known recipient.
    for (RawSeat* seat : {&a, &b, &c}) ASSERT_EQ(seat->send("/v2/poll", nlohmann::json::object()).first, 200);
    // Two calls from one caller to different recipients, so that each kind of read gets a call
    // nobody has looked at yet.
    auto to_b = a.send("/v2/call", call_to(b));
    auto to_c = a.send("/v2/call", call_to(c));
    ASSERT_EQ(to_b.first, 200);
    ASSERT_EQ(to_c.first, 200);
    // Well past the one-second ringing time. No request is made meanwhile, so the change of state
    // must show in the first read itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    // Neither has polled since: whichever read comes first already sees the call as missed.
    auto missed = b.send("/v2/missed", nlohmann::json::object());
    ASSERT_EQ(missed.first, 200);
    ASSERT_EQ(missed.second["missed"].size(), 1u);
    EXPECT_EQ(missed.second["missed"][0]["id"], call_id_of(to_b));
    auto polled = c.send("/v2/poll", nlohmann::json::object());
    ASSERT_EQ(polled.second["calls"].size(), 1u);
    // The call stays in the poll after it has ended, with its state and reason, instead of
    // dropping out of the list.
    EXPECT_EQ(polled.second["calls"][0]["state"], "expired");
    EXPECT_EQ(polled.second["calls"][0]["reason"], "not answered");
}

// Gives the permission bits with setuid, setgid and sticky, without the file type. If stat fails,
// the zeroed struct yields 0, which does not match the mode the test expects.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(ServiceFiles, TheDatabaseAndKeyAreTheServicesOwnAndAHalfWrittenKeyIsRefused) {
    service_fixture::Service service;
    RawSeat a{'\x41', "install-files-a"};
    ASSERT_EQ(a.send("/v2/poll", nlohmann::json::object()).first, 200);
    auto folder = service.database().parent_path();
    auto key = folder / "introduction.key";
    // The -wal and -shm files are SQLite's companions to an open database, so they are checked
    // while the service runs. They hold database content and need the same mode as the database.
    for (const auto& path :
         {service.database(), folder / "service.sqlite3-wal", folder / "service.sqlite3-shm", key})
        EXPECT_EQ(mode_of(path), 0600u) << path;
    // Nothing but the key itself is left beside it.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        // Any other name containing "introduction" would be a leftover from writing the key, such
        // as a temporary copy.
        EXPECT_TRUE(name == "introduction.key" || name.find("introduction") == std::string::npos) << name;
    }

    // The service has to be down before its key file is replaced, and a clean exit gives status 0.
    ASSERT_EQ(service.stop(), 0);
    std::string whole = fixtures::read_file(key);
    // A 32-byte seed takes 44 characters in padded Base64. Twenty characters decode to at most 15
    // bytes, so the rest is clearly gone.
    std::string half = whole.substr(0, 20);
    fixtures::write_file(key, half);
    try {
        service.start();
        ADD_FAILURE() << "a half-written key was accepted";
    } catch (const std::runtime_error& e) {
        // start() reports a failed start by throwing, and the exception text must carry the
        // service's own reason. Failing for some other cause does not pass.
        EXPECT_NE(std::string(e.what()).find("does not hold a 32-byte Base64 seed"), std::string::npos)
            << e.what();
    }
    // The damaged file is left as it was; replacing it with a new key would silently change the
    // service's identity.
    EXPECT_EQ(fixtures::read_file(key), half);
}

TEST(ServiceFiles, APortInUseStopsASecondServiceAndTheFirstGoesOn) {
    service_fixture::Service service;
    // The second service gets its own database and key, so the port is the one thing the two have
    // in common.
    fixtures::TempDir other;
    auto started =
        fixtures::run(service_fixture::binary(),
                      {"--listen", "127.0.0.1:" + std::to_string(service.port()), "--cert",
                       service.certificates().cert.string(), "--key", service.certificates().key.string(),
                       "--db", (other.path() / "other.sqlite3").string(), "--introduction-key",
                       (other.path() / "other.key").string()},
                      {}, 20);
    EXPECT_EQ(started.exit_status, 1) << started.out;
    EXPECT_NE(started.err.find("cannot listen on 127.0.0.1:" + std::to_string(service.port())),
              std::string::npos)
        << started.err;
    // The ready line must not appear, since whoever waits for it would take the second service as
    // started.
    EXPECT_EQ(started.out.find("LISTENING="), std::string::npos) << started.out;
    // Every new connection still reaches the first service.
    for (int i = 0; i < 8; ++i) {
        // A new seat in each round, destroyed at its end, so eight separate connections are made.
        RawSeat seat{static_cast<char>(0x50 + i), "install-port-" + std::to_string(i)};
        ASSERT_EQ(seat.send("/v2/poll", nlohmann::json::object()).first, 200);
    }
    std::string log = service.log();
    std::size_t polls = 0;
    for (auto at = log.find("POST /v2/poll 200"); at != std::string::npos;
         at = log.find("POST /v2/poll 200", at + 1))
        ++polls;
    // Counts the served polls in the first service's log. If the second had shared the port even
    // briefly, some of the eight could have gone there and be missing here.
    EXPECT_EQ(polls, 8u) << log;
}

TEST(ServiceFiles, ASecondServiceOnTheSameDatabaseIsRefusedAndTheFirstStillRefusesReplays) {
    service_fixture::Service service;
    RawSeat a{'\x61', "install-one-db-a"};
    // One envelope, sent three times: accepted now, then refused after the second service's
    // attempt and again after the restart.
    std::string request = a.sign("/v2/poll", nlohmann::json::object(), raw_seat::now_seconds());
    ASSERT_EQ(a.post("/v2/poll", request).first, 200);
    fixtures::TempDir other;
    // Port 0 lets the system pick a free port and the key is a separate one, so the shared
    // database is the one conflict left.
    auto started =
        fixtures::run(service_fixture::binary(),
                      {"--listen", "127.0.0.1:0", "--cert", service.certificates().cert.string(), "--key",
                       service.certificates().key.string(), "--db", service.database().string(),
                       "--introduction-key", (other.path() / "other.key").string()},
                      {}, 20);
    EXPECT_EQ(started.exit_status, 1) << started.out;
    // The message names the nonce folder beside the database: the database path with "-nonces"
    // added.
    EXPECT_NE(started.err.find("another service already uses " + service.database().string() + "-nonces"),
              std::string::npos)
        << started.err;
    EXPECT_EQ(started.out.find("LISTENING="), std::string::npos) << started.out;
    // The failed start of the second service must not have cleared or taken over the first one's
    // nonces.
    EXPECT_EQ(error_of(a.post("/v2/poll", request)), "nonce_reused");
    // Once the first has stopped, its database starts again.
    service.restart();
    EXPECT_EQ(error_of(a.post("/v2/poll", request)), "nonce_reused");
}

// Runs the service as a user without rights to what the test made read-only: as root
// (which may write anything) through setpriv as nobody.
fixtures::ProcessResult start_unprivileged(const service_fixture::Certificates& certificates,
                                           const std::string& db, const std::string& key) {
    std::vector<std::string> arguments{"--listen",
                                       "127.0.0.1:0",
                                       "--cert",
                                       certificates.cert.string(),
                                       "--key",
                                       certificates.key.string(),
                                       "--db",
                                       db,
                                       "--introduction-key",
                                       key};
    // Without root the read-only modes already bind the current user, so the service is run
    // directly.
    if (::geteuid() != 0) return fixtures::run(service_fixture::binary(), arguments, {}, 20);
    // setpriv expects its own options first, then the program, then that program's arguments, so
    // these go in front of the list. The supplementary groups are cleared so that none of root's
    // groups give access.
    arguments.insert(arguments.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups",
                                         service_fixture::binary().string()});
    return fixtures::run("/usr/bin/setpriv", arguments, {}, 20);
}

// What the unprivileged service may write: its own folder, owned by it when the test is root.
void give_away(const std::filesystem::path& path) {
    // Changing the owner needs root. Without it the path already belongs to the user the service
    // will run as.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
    }
}

TEST(ServiceFiles, AStoreTheServiceMayNotWriteStopsTheStartWithWhatAndWhere) {
    fixtures::TempDir dir;
    auto certificates = service_fixture::make_certificates(dir.path());
    // The service may run as another user here, so the folder must be open to enter and the TLS
    // key readable. Otherwise the start would fail on those and not on the store.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(certificates.key, std::filesystem::perms(0644));
    auto writable = dir.path() / "rw";
    auto read_only = dir.path() / "ro";
    std::filesystem::create_directory(writable);
    std::filesystem::create_directory(read_only);
    give_away(writable);
    // No write permission for anyone, but still readable and enterable, so creating a file inside
    // is what fails.
    std::filesystem::permissions(read_only, std::filesystem::perms(0555));
    // A database made earlier that the service may only read now.
    auto frozen = writable / "frozen.sqlite3";
    // Opening the store once creates a real database; an absent or empty file would not test the
    // read-only case.
    ASSERT_TRUE(service_store::Store::open(frozen));
    give_away(frozen);
    std::filesystem::permissions(frozen, std::filesystem::perms(0444));
    // A nonce folder left behind that the service may not write.
    std::filesystem::create_directory(writable / "nonces.sqlite3-nonces");
    // Not given away: when the test is root, the folder stays root's and the service can just read
    // it. Without root, the mode alone keeps its owner from writing.
    std::filesystem::permissions(writable / "nonces.sqlite3-nonces", std::filesystem::perms(0555));
    // A path the service can write, shared by the first three cases so that the key is not what
    // stops them.
    auto key = (writable / "introduction.key").string();

    struct Case {
        std::string db;
        std::string key;
        std::string says;
    };
    // Each case spoils one thing: a database that cannot be created, one that cannot be written, a
    // nonce folder that cannot be written, and a key that cannot be created. Every expected text
    // holds the path concerned.
    for (const Case& c : std::vector<Case>{
             {(read_only / "new.sqlite3").string(), key, "open " + (read_only / "new.sqlite3").string()},
             {frozen.string(), key, "open " + frozen.string() + ": the database is read-only"},
             {(writable / "nonces.sqlite3").string(), key,
              "cannot write the nonce folder " + (writable / "nonces.sqlite3-nonces").string() +
                  ": Permission denied (13)"},
             {(writable / "fine.sqlite3").string(), (read_only / "introduction.key").string(),
              "introduction key file " + (read_only / "introduction.key").string()},
         }) {
        auto started = start_unprivileged(certificates, c.db, c.key);
        EXPECT_EQ(started.exit_status, 1) << c.says << "\n" << started.err;
        // Searched for as a part of the output, since the service may print more around it.
        EXPECT_NE(started.err.find(c.says), std::string::npos) << started.err;
        EXPECT_EQ(started.out.find("LISTENING="), std::string::npos) << started.out;
    }
}

TEST(ServiceOptions, EachWrongCommandLineSaysWhatIsWrongWithIt) {
    // A complete command line without the extra part, so whatever each case adds is the one reason
    // to refuse it.
    const std::vector<std::string> required{
        "--listen", "127.0.0.1:0",        "--cert", "c.pem", "--key", "k.pem", "--db",
        "s.db",     "--introduction-key", "i.key"};
    struct Case {
        std::vector<std::string> extra;
        std::string says;
    };
    // An unknown option is named as such with or without a value after it, so the name is judged
    // before a missing value is. Numbers are checked for range too: 0 workers and -1 seconds are
    // refused.
    for (const Case& c : std::vector<Case>{
             {{"--bogus"}, "unknown option --bogus"},
             {{"--bogus", "1"}, "unknown option --bogus"},
             {{"-h"}, "unknown option -h"},
             {{"--workers"}, "missing value for --workers"},
             {{"--workers", "0"}, "invalid --workers: 0"},
             {{"--stun", "nowhere"}, "invalid --stun: nowhere"},
             {{"--ring-expiry-seconds", "-1"}, "invalid --ring-expiry-seconds: -1"},
         }) {
        auto arguments = required;
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        auto parsed = service_options::parse(arguments);
        ASSERT_FALSE(parsed) << c.says;
        // Compared in full, unlike the searches in the tests that run the service.
        EXPECT_EQ(parsed.error().text(), c.says);
    }
    // The options come in another order, and --stun-shared stands first without a value, so it
    // must not swallow the --listen after it.
    auto parsed = service_options::parse({"--stun-shared", "--listen", "[::1]:8443", "--cert", "c.pem",
                                          "--key", "k.pem", "--db", "s.db", "--introduction-key", "i.key",
                                          "--missed-limit", "50", "--stun", "127.0.0.1:19302"});
    ASSERT_TRUE(parsed) << parsed.error().text();
    // The brackets around an IPv6 address only separate it from the port: [::1]:8443 gives the
    // host ::1 and the port 8443.
    EXPECT_EQ(parsed->listen.host, "::1");
    EXPECT_EQ(parsed->listen.port, 8443);
    EXPECT_TRUE(parsed->stun_shared);
    EXPECT_EQ(parsed->stun->port, 19302);
    EXPECT_EQ(parsed->times.missed_limit, 50);
}

TEST(ServiceStore, AThrowInsideATransactionRollsBackAndTheNextOneSucceeds) {
    fixtures::TempDir dir;
    auto store = service_store::Store::open(dir.path() / "store.sqlite3");
    ASSERT_TRUE(store) << store.error().text();
    // The exception has to reach the caller unchanged in type, after the seat bound just before it
    // has been undone.
    EXPECT_THROW((void)(*store)->transact(true,
                                          [](service_store::Session& session) -> bool {
                                              (void)session.bind_seat("install-thrown", "key", 1);
                                              throw std::runtime_error("fault in the middle");
                                          }),
                 std::runtime_error);
    // Starts with a value, so the check for an empty one further down fails if the second
    // transaction never runs its function.
    std::optional<std::string> thrown_key = std::string("unread");
    // Reads the lost seat and writes a new one in the same transaction. It could not do so if the
    // thrown one were still open on the store.
    auto committed = (*store)->transact(true, [&](service_store::Session& session) {
        thrown_key = session.seat_key("install-thrown");
        return static_cast<bool>(session.bind_seat("install-after", "key", 2));
    });
    // Two separate checks: the result says whether the transaction went through, and the value in
    // it is what the function returned about bind_seat.
    ASSERT_TRUE(committed) << committed.error().text();
    EXPECT_TRUE(*committed);
    EXPECT_FALSE(thrown_key.has_value());
    (void)(*store)->transact(false, [&](service_store::Session& session) {
        // Read in a third transaction, so the seat must come from what the second one committed
        // and not from its own unfinished state.
        EXPECT_EQ(session.seat_key("install-after"), "key");
        return false;
    });
}

}  // namespace
