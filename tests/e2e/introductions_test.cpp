// Two seats introduce themselves to each other through the real service and the executable's
// invitation roles, then call each other; and every invitation exit code from a real failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "call_seats.h"
#include "contacts/inbound_introduction.h"
#include "contacts/invitation_clipboard.h"
#include "contacts/invitation_text.h"
#include "display_server.h"
#include "platform/camera.h"
#include "platform/crypto.h"
#include "support/qr_frames.h"
#include "support/service_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using call_seats::CallSeat;
using call_seats::json;

// The host is the one role() sets in FERROLIN_STUN_HOST; change the two together.
const std::string banner = fixtures::banner("127.0.0.1:19302");

// Path of the program that stands in for the shipped executable where a test must supply the
// answer, the camera or the time limit through FERROLIN_TEST_ variables. An empty value counts as
// unset, and the exception fails the test at once instead of letting it run an empty path.
fs::path seams() {
    const char* path = std::getenv("FERROLIN_QUODELL_SEAMS");
    if (path == nullptr || *path == '\0') throw std::runtime_error("FERROLIN_QUODELL_SEAMS is not set");
    return path;
}

// A console role run in `seat`'s profile; `program` is the shipped executable unless the
// test needs the accept question answered.
fixtures::ProcessResult role(const seat_process::Seat& seat, const std::vector<std::string>& arguments,
                             std::map<std::string, std::string> env = {},
                             const fs::path& program = fixtures::quodell()) {
    // These assignments replace what the caller passed, so a role can't reach another profile by
    // mistake. DISPLAY is the exception: try_emplace keeps the caller's value and fills in an
    // empty one only if there is none.
    env["LOCALAPPDATA"] = seat.local_app_data().string();
    env["XDG_CONFIG_HOME"] = (seat.local_app_data().parent_path() / "config").string();
    env["FERROLIN_STUN_HOST"] = "127.0.0.1";
    // No display unless the test brings its own.
    env.try_emplace("DISPLAY", "");
    // Cleared even for tests that bring an X display, so a role can't open its window on the
    // desktop of the person running the tests.
    env["WAYLAND_DISPLAY"] = "";
    return fixtures::run(program, arguments, env, 60);
}

// Reviews a file with the accept question already answered, which is why it runs the seams program
// and not the shipped one.
fixtures::ProcessResult review(const seat_process::Seat& seat, const fs::path& file,
                               const std::string& answer = "yes") {
    return role(seat, {"review-invitation-file", file.string()}, {{"FERROLIN_TEST_ACCEPT_ANSWER", answer}},
                seams());
}

// The newline on both sides makes this match whole lines only. The very first line of the output,
// or a last line without a newline, is not found; role lines qualify because the banner comes
// before them.
bool has_line(const std::string& out, const std::string& line) {
    return out.find("\n" + line + "\n") != std::string::npos;
}

// Returns the text after "KEY=" up to the end of that line. For CONTACT_ID, ten characters, the
// position moves by 12 to pass the newline and the equals sign. A missing key gives an empty
// string, just like an empty value, and a last line without a newline is returned to its end.
std::string line_value(const std::string& out, const std::string& key) {
    auto at = out.find("\n" + key + "=");
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    return out.substr(at, out.find('\n', at) - at);
}

// What B's roles print when they receive A's introduction and B accepts it.
void expect_accepted(const fixtures::ProcessResult& accepted, const seat_process::Seat& from,
                     const seat_process::Seat& to) {
    // A failed ASSERT leaves only this helper; the calling test goes on with its next statement.
    ASSERT_EQ(accepted.exit_status, 0) << accepted.out << accepted.err;
    const std::string from_id = from.installation_id();
    // The expected id is computed from the two seat ids, introducer first, and not copied from the
    // output. It must match both the printed line and the name of the stored contact file.
    const std::string contact = inbound_introduction::contact_id(from_id, to.installation_id());
    EXPECT_TRUE(has_line(accepted.out, "REMOTE_INTRODUCTION_VERIFIED=TRUE")) << accepted.out;
    EXPECT_EQ(line_value(accepted.out, "INTRODUCING_SEAT_ID"), from_id);
    EXPECT_EQ(line_value(accepted.out, "CONTACT_ID"), contact);
    EXPECT_EQ(line_value(accepted.out, "ACCEPTED_BY_SEAT_ID"), to.installation_id());
    EXPECT_TRUE(accepted.out.ends_with("CONTACT_RELATIONSHIP_ESTABLISHED=TRUE\nSCAN_FERROLIN_ACCEPT=PASS\n"));
    EXPECT_TRUE(fs::exists(to.local_app_data() / "Ferrolin" / "Contacts" / (contact + ".json")));
}

// `from` writes an invitation file and `to` reviews and accepts it.
void introduce(const seat_process::Seat& from, const seat_process::Seat& to, const fs::path& file) {
    // The target must not exist yet, since the role refuses to overwrite a file.
    auto created = role(from, {"create-invitation-file", file.string()});
    ASSERT_EQ(created.exit_status, 0) << created.err;
    EXPECT_EQ(created.out, banner);
    const std::string text = fixtures::read_file(file);
    EXPECT_TRUE(text.starts_with("FERROLIN-INVITATION-V1:")) << text;
    EXPECT_FALSE(text.ends_with("\n"));

    expect_accepted(review(to, file), from, to);
}

// Introduces the seats in both directions through files and then calls both ways. The tests that
// connect a call start the service with stun enabled; those that only signal do not.
TEST(Introductions, TwoSeatsExchangeInvitationFilesThenCallEachOther) {
    service_fixture::Service service({.extra_arguments = {}, .stun = true});
    CallSeat a("A");
    CallSeat b("B");
    fixtures::TempDir mail;

    auto requested = role(*a, {"introduction"});
    ASSERT_EQ(requested.exit_status, 0) << requested.err;
    // Values that differ from run to run are read from the output and put back into the expected
    // text. The comparison therefore fixes the wording and order of the lines, and a missing line
    // still fails because the expected text contains its key.
    const std::string id = line_value(requested.out, "INTRODUCTION_ID");
    const fs::path outbound = a->local_app_data() / "Ferrolin" / "Introductions" / "Outbound";
    EXPECT_EQ(
        requested.out,
        banner + "ROLE=introduction\nINTRODUCTION_ID=" + id + "\nFROM_SEAT_ID=" + a->installation_id() +
            "\nSEAT_ENTITLEMENT_ID=" + line_value(requested.out, "SEAT_ENTITLEMENT_ID") +
            "\nINTRODUCTION_EXPIRES_AT_UNIX=" + line_value(requested.out, "INTRODUCTION_EXPIRES_AT_UNIX") +
            "\nOLVANE_ISSUER_ID=ferrolin-introduction-service\nINTRODUCTION_JSON_PATH=" +
            (outbound / (id + ".json")).string() +
            "\nINTRODUCTION_QR_PATH=" + (outbound / (id + ".svg")).string() +
            "\nSIGNED_INTRODUCTION_PERSISTED=PASS\nFERROLIN_QR_GENERATED=PASS\n"
            "OLVANE_NETWORK_INTRODUCTION_CLIENT=PASS\n");
    EXPECT_TRUE(fs::exists(outbound / (id + ".svg")));

    // introduce() checks for a contact file at the receiving seat only, so it runs once each way
    // before the calls.
    introduce(*a, *b, mail.path() / "from-a.ferrolin");
    introduce(*b, *a, mail.path() / "from-b.ferrolin");
    ASSERT_TRUE(call_seats::connect(a, b));
    a->send("hangup");
    // B has to be idle again before it can place the return call, so the test waits for both the
    // free worker and the ended call.
    ASSERT_TRUE(b->wait([](const json& v) { return v["busy"] == false && v["call_ended"] == true; }))
        << b->transcript();
    ASSERT_TRUE(call_seats::connect(b, a));
}

TEST(Introductions, TwoSeatsExchangeInvitationsThroughTheClipboardThenCallEachOther) {
    service_fixture::Service service({.extra_arguments = {}, .stun = true});
    display_server::Xvfb x;
    fixtures::TempDir runtime;
    // The XDG rules want the runtime directory to be accessible to its owner alone, which is mode
    // 0700.
    fs::permissions(runtime.path(), fs::perms::owner_all);
    CallSeat a("A");
    CallSeat b("B");
    // Adds the test's own display to a role's environment. role() keeps this DISPLAY because it
    // fills in the variable only when it is absent.
    auto on_display = [&](std::map<std::string, std::string> env = {}) {
        env["DISPLAY"] = x.display();
        env["QT_QPA_PLATFORM"] = "xcb";
        env["XDG_RUNTIME_DIR"] = runtime.path().string();
        return env;
    };
    auto paste = [&](const seat_process::Seat& seat) {
        return role(seat, {"paste-invitation"}, on_display({{"FERROLIN_TEST_ACCEPT_ANSWER", "yes"}}),
                    seams());
    };

    // This has to come before the first copy, while the new display's clipboard still holds no
    // text.
    auto nothing = paste(*b);
    EXPECT_EQ(nothing.exit_status, 1);
    EXPECT_EQ(nothing.out, banner);
    EXPECT_EQ(nothing.err, "Ferrolin invitation: " + std::string(invitation_clipboard::use_error_text) +
                               "\nError: Custom { kind: Other, error: \"CLIPBOARD_HAS_NO_TEXT\" }\n");

    // The second pass replaces the invitation on the same clipboard. A paste that still got the
    // first one would fail, because expect_accepted() compares the introducing seat's id.
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        // The copying role has ended before the other seat pastes.
        auto copied = role(**from, {"copy-invitation"}, on_display());
        ASSERT_EQ(copied.exit_status, 0) << copied.err;
        EXPECT_EQ(copied.out, banner);
        expect_accepted(paste(**to), **from, **to);
    }
    ASSERT_TRUE(call_seats::connect(a, b));
}

// The roles' environment for a QR window on Qt's offscreen platform.
std::map<std::string, std::string> offscreen(const fixtures::TempDir& runtime) {
    // The offscreen platform draws without an X server, so this DISPLAY value is never connected
    // to; it only takes the place of the empty default in role().
    return {{"DISPLAY", ":offscreen"},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"XDG_RUNTIME_DIR", runtime.path().string()}};
}

// What a scan prints before the camera opens. A run that finds no camera prints this and nothing
// more.
std::string scan_start() {
    return banner + "ROLE=scan-ferrolin\nSCAN_FERROLIN=START\nCAMERA_QR_SCAN=START\n";
}

// Runs a scan with a GStreamer pipeline in place of the camera and a prepared answer. The time
// limit is a parameter so that tests expecting a timeout can shorten it.
fixtures::ProcessResult scan(const seat_process::Seat& seat, const std::string& pipeline,
                             const std::string& answer = "yes", const std::string& seconds = "60") {
    return role(seat, {"scan-ferrolin"},
                {{"FERROLIN_TEST_CAMERA_PIPELINE", pipeline},
                 {"FERROLIN_TEST_ACCEPT_ANSWER", answer},
                 {"FERROLIN_TEST_SCAN_SECONDS", seconds}},
                seams());
}

// `seat` shows its introduction as a QR code; returns the introduction file's text and the
// bitmap's path.
std::pair<std::string, fs::path> add_ferrolin(const seat_process::Seat& seat,
                                              const fixtures::TempDir& runtime) {
    // EXPECT is used because ASSERT can't be used in a function that returns a value; after a
    // failure the rest still runs and the caller gets whatever could be read.
    auto added = role(seat, {"add-ferrolin"}, offscreen(runtime), seams());
    EXPECT_EQ(added.exit_status, 0) << added.err;
    const std::string id = line_value(added.out, "INTRODUCTION_ID");
    EXPECT_EQ(added.out, banner + "ROLE=add-ferrolin\nADD_FERROLIN=START\nINTRODUCTION_ID=" + id +
                             "\nFROM_SEAT_ID=" + seat.installation_id() + "\nINTRODUCTION_EXPIRES_AT_UNIX=" +
                             line_value(added.out, "INTRODUCTION_EXPIRES_AT_UNIX") +
                             "\nNATIVE_QR_WINDOW=OPEN\nBROWSER_REQUIRED=FALSE\nNATIVE_QR_WINDOW=CLOSED\n"
                             "FERROLIN_QR_DISPLAYED=PASS\nADD_FERROLIN=PASS\n");
    const fs::path outbound = seat.local_app_data() / "Ferrolin" / "Introductions" / "Outbound";
    return {fixtures::read_file(outbound / (id + ".json")), outbound / (id + ".native-qr.bmp")};
}

TEST(Introductions, ASeatScansTheOthersQrCodeWithAFakeCameraThenTheyCall) {
    service_fixture::Service service({.extra_arguments = {}, .stun = true});
    CallSeat a("A");
    CallSeat b("B");
    fixtures::TempDir scratch;
    fixtures::TempDir runtime;
    fs::permissions(runtime.path(), fs::perms::owner_all);

    auto [a_introduction, a_bitmap] = add_ferrolin(*a, runtime);
    ASSERT_TRUE(fs::exists(a_bitmap));
    const auto record = nlohmann::json::parse(a_introduction);
    // The introduction id comes from A's own file and not from B's output, so a wrongly decoded
    // code can't confirm itself.
    const std::string seen =
        "REMOTE_INTRODUCTION_VERIFIED=TRUE\nINTRODUCING_SEAT_ID=" + a->installation_id() +
        "\nINTRODUCTION_ID=" + record["introduction"]["introduction_id"].get<std::string>() + "\n";
    // The picture is drawn once and converted for each format, so a failure in one pass points at
    // that pixel format and not at the code itself.
    const auto picture = qr_frames::picture(a_introduction, 640, 480);
    bool first = true;
    for (auto format : {camera::Format::mjpeg, camera::Format::yuyv, camera::Format::nv12,
                        camera::Format::gray, camera::Format::rgb, camera::Format::bgr}) {
        // The format's number goes into the file name, which gives every pass a frame file of its
        // own.
        auto pipeline = qr_frames::camera_pipeline(qr_frames::frame(picture, format),
                                                   scratch.path() / ("frame-" + std::to_string(int(format))));
        // B accepts the first time; the contact then exists, so later scans decline.
        auto scanned = scan(*b, pipeline, first ? "yes" : "no");
        // Declining is a normal outcome too, so the exit status is 0 in all six passes and only
        // the printed lines tell them apart.
        ASSERT_EQ(scanned.exit_status, 0) << "format " << int(format) << "\n" << scanned.out << scanned.err;
        std::string decided =
            first ? "CONTACT_ID=" + line_value(scanned.out, "CONTACT_ID") +
                        "\nACCEPTED_BY_SEAT_ID=" + b->installation_id() +
                        "\nINTRODUCING_SEAT_ID=" + a->installation_id() +
                        "\nRELATIONSHIP_PATH=" + line_value(scanned.out, "RELATIONSHIP_PATH") +
                        "\nCONTACT_RELATIONSHIP_ESTABLISHED=TRUE\nSCAN_FERROLIN_ACCEPT=PASS\n"
                  : "CONTACT_RELATIONSHIP_ESTABLISHED=FALSE\nINTRODUCTION_DECLINED=TRUE\nSCAN_FERROLIN_"
                    "DECLINE=PASS\n";
        EXPECT_EQ(scanned.out,
                  scan_start() + "CAMERA_STREAM_OPEN=PASS\nQR_PAYLOAD_DECODED=PASS\n" + seen + decided)
            << int(format);
        first = false;
    }
    const fs::path inbound = b->local_app_data() / "Ferrolin" / "Introductions" / "Inbound";
    // One stored file per scan, although all six carry the same introduction and five were
    // declined: storing does not depend on the answer, and a repeat does not replace the earlier
    // file.
    EXPECT_EQ(std::distance(fs::directory_iterator(inbound), fs::directory_iterator()), 6);

    // The other way: A's camera sees B's bitmap as B's window shows it.
    auto [b_introduction, b_bitmap] = add_ferrolin(*b, runtime);
    // This frame comes from the bitmap the window role saved, not from a picture the test drew, so
    // it also checks that the displayed code can be read.
    auto shown = qr_frames::grey_of_bitmap(fixtures::read_file(b_bitmap));
    auto scanned = scan(*a, qr_frames::camera_pipeline(qr_frames::frame(shown, camera::Format::gray),
                                                       scratch.path() / "b-frame"));
    ASSERT_EQ(scanned.exit_status, 0) << scanned.out << scanned.err;
    EXPECT_TRUE(scanned.out.ends_with("SCAN_FERROLIN_ACCEPT=PASS\n")) << scanned.out;

    ASSERT_TRUE(call_seats::connect(b, a));
}

// Seats that only signal: enough for the service to know their keys.
std::unique_ptr<seat_process::Seat> signalling_seat(const std::string& name) {
    // Waits until the seat is ready to call, because the roles that follow rely on the service
    // knowing its key.
    auto seat = std::make_unique<seat_process::Seat>(name);
    EXPECT_TRUE(seat->wait(call_seats::ready_to_call)) << seat->transcript();
    return seat;
}

// A folder this process may not create files in, also as root.
fs::path unwritable_folder(const fs::path& scratch) {
    // Root passes over permission bits, so the locked folder would not stop it. The kernel's /sys
    // refuses new files even from root.
    if (::geteuid() == 0) return "/sys";
    fs::create_directories(scratch / "locked");
    // Without write permission the folder can be entered and listed, but nothing can be created in
    // it. It stays empty, so it can still be removed along with its parent.
    fs::permissions(scratch / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    return scratch / "locked";
}

// Each step provokes one failure and checks its exit code. The order matters: the stored files are
// counted before the expired introduction is reviewed, and the service is stopped last because the
// earlier steps need it.
TEST(Introductions, EveryInvitationExitCodeComesFromARealFailure) {
    service_fixture::Service service({.extra_arguments = {"--introduction-lifetime-seconds", "3"}});
    auto a = signalling_seat("A");
    auto b = signalling_seat("B");
    fixtures::TempDir mail;
    auto file = [&](const std::string& name, const std::string& bytes) {
        fixtures::write_file(mail.path() / name, bytes);
        return mail.path() / name;
    };
    // Returns the exit code and also checks that the role wrote nothing to its error stream, so
    // every use tests both.
    auto code_of = [](const fixtures::ProcessResult& result) {
        EXPECT_EQ(result.err, "") << "an invitation-file role prints no error line";
        return result.exit_status;
    };

    const fs::path from_a = mail.path() / "from-a.ferrolin";
    ASSERT_EQ(role(*a, {"create-invitation-file", from_a.string()}).exit_status, 0);
    const std::string existing = fixtures::read_file(from_a);
    EXPECT_EQ(code_of(role(*a, {"create-invitation-file", from_a.string()})), 30)
        << "an existing target file";
    // The bytes are compared with those read before the second attempt, which shows that the
    // refusal left the file untouched.
    EXPECT_EQ(fixtures::read_file(from_a), existing);
    EXPECT_EQ(code_of(role(*a, {"create-invitation-file", (unwritable_folder(mail.path()) / "x").string()})),
              31);

    // A foreign signature: the same introduction signed by a key the seats do not trust.
    auto signed_by_other = nlohmann::json::parse(*invitation_text::decode(existing));
    signed_by_other["signature_b64"] =
        crypto::base64_encode(crypto::SigningKey::from_seed(std::string(32, '\x01')).sign("other bytes"));
    // Each file fails at a different point: only white space gives 20, text without the invitation
    // form 21, and a proper wrapper around something other than JSON 22. The long run of A's has
    // no invitation prefix either, yet gives 23, so the size decides before the form does.
    const std::pair<fs::path, int> received[] = {
        {file("empty.ferrolin", " \r\n"), 20},
        {file("mail.txt", "Hello, here is my invitation."), 21},
        {file("text.ferrolin", *invitation_text::encode("not json")), 22},
        {file("big.ferrolin", std::string(180003, 'A')), 23},
        {file("foreign.ferrolin", *invitation_text::encode(signed_by_other.dump())), 26},
        {mail.path() / "missing.ferrolin", 32},
    };
    for (const auto& [path, code] : received) EXPECT_EQ(code_of(review(*b, path)), code) << path;
    EXPECT_EQ(code_of(review(*a, from_a)), 25) << "an introduction of the seat itself";
    const std::string inbound = (b->local_app_data() / "Ferrolin" / "Introductions" / "Inbound").string();
    // Of the files B reviewed, only the foreign one contains JSON, hence one entry. A's review of
    // its own invitation does not count here, since it ran in A's profile.
    EXPECT_EQ(std::distance(fs::directory_iterator(inbound), fs::directory_iterator()), 1)
        << "only the JSON payload was stored";

    const fs::path expiring = mail.path() / "expiring.ferrolin";
    ASSERT_EQ(role(*a, {"create-invitation-file", expiring.string()}).exit_status, 0);
    // One second more than the three-second lifetime given to the service above.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(code_of(review(*b, expiring)), 24) << "an expired introduction";

    service.stop();
    // The code is the same as for the missing file above, so 32 alone does not tell the two
    // failures apart.
    EXPECT_EQ(code_of(role(*a, {"create-invitation-file", (mail.path() / "offline").string()})), 32)
        << "no service";
    // A failed creation must not leave an empty or partial file behind, because a later attempt
    // would then be refused with 30.
    EXPECT_FALSE(fs::exists(mail.path() / "offline"));
}

TEST(Introductions, ScansWithoutAUsableCodeEndWithTheirOwnError) {
    service_fixture::Service service;
    auto a = signalling_seat("A");
    auto b = signalling_seat("B");
    fixtures::TempDir scratch;
    const fs::path file = scratch.path() / "a.ferrolin";
    ASSERT_EQ(role(*a, {"create-invitation-file", file.string()}).exit_status, 0);
    // The same forged signature as in the exit code test: valid JSON that only the signature check
    // can reject.
    auto foreign = nlohmann::json::parse(*invitation_text::decode(fixtures::read_file(file)));
    foreign["signature_b64"] =
        crypto::base64_encode(crypto::SigningKey::from_seed(std::string(32, '\x01')).sign("other bytes"));
    auto pipeline = [&](const qr_frames::Grey& picture, const std::string& name) {
        return qr_frames::camera_pipeline(qr_frames::frame(picture, camera::Format::gray),
                                          scratch.path() / name);
    };
    // Has the form in which Rust prints a custom std::io::Error for debugging. The whole error
    // stream is compared with it, so spacing and the final newline count.
    auto error_line = [](const std::string& text) {
        return "Error: Custom { kind: Other, error: \"" + text + "\" }\n";
    };

    const std::string opened = scan_start() + "CAMERA_STREAM_OPEN=PASS\n";
    // An empty err means that the error stream is not compared for that case.
    struct Case {
        std::string name;
        std::string pipeline;
        std::string out;
        std::string err;
    };
    // The cases differ in how far the scan gets. The blurred and blank pictures never yield a
    // payload and run into the timeout, plain text is decoded but is not JSON, and the foreign
    // introduction parses but fails verification. The blurred picture holds the same foreign
    // introduction, so only the blur makes the difference.
    const Case cases[] = {
        {"blurred", pipeline(qr_frames::blurred(qr_frames::picture(foreign.dump(), 640, 480), 6), "blurred"),
         opened, error_line("QR_SCAN_TIMEOUT")},
        {"no code", pipeline(qr_frames::blank(320, 240), "blank"), opened, error_line("QR_SCAN_TIMEOUT")},
        {"plain text", pipeline(qr_frames::picture("Hello from the other desk", 320, 240), "text"),
         opened + "QR_PAYLOAD_DECODED=PASS\n", error_line("QR_PAYLOAD_NOT_JSON")},
        {"foreign", pipeline(qr_frames::picture(foreign.dump(), 640, 480), "foreign"),
         opened + "QR_PAYLOAD_DECODED=PASS\n",
         error_line("REMOTE_INTRODUCTION_VERIFY_FAILED:InvalidSignature")},
        {"a stream that ends", "fakesrc num-buffers=0", scan_start() + "CAMERA_STREAM_OPEN=PASS\n", ""},
    };
    for (const auto& c : cases) {
        // Three seconds keep the cases that must time out short. The answer "yes" has no effect,
        // since none of these scans reaches an introduction that could be accepted.
        auto scanned = scan(*b, c.pipeline, "yes", "3");
        EXPECT_EQ(scanned.exit_status, 1) << c.name;
        EXPECT_EQ(scanned.out, c.out) << c.name;
        if (!c.err.empty()) {
            EXPECT_EQ(scanned.err, c.err) << c.name;
        }
    }
    // Only the foreign introduction, which is JSON, was stored.
    const fs::path inbound = b->local_app_data() / "Ferrolin" / "Introductions" / "Inbound";
    // The blurred copy of the same introduction adds no file, because it was never decoded.
    EXPECT_EQ(std::distance(fs::directory_iterator(inbound), fs::directory_iterator()), 1);

    // Uses the shipped executable with no test pipeline, so it looks for a real camera. The
    // expected error holds only on a machine that has none.
    auto unplugged = role(*b, {"scan-ferrolin"}, {}, fixtures::quodell());
    EXPECT_EQ(unplugged.exit_status, 1);
    EXPECT_EQ(unplugged.out, scan_start()) << "a machine without a camera";
    EXPECT_EQ(unplugged.err, error_line("CAMERA_NOT_FOUND"));
}

}  // namespace
