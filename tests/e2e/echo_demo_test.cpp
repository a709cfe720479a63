// The Echo test seat as scripts/run sets it up: introduced to the user's seat both ways
// through the service and the accept role, once; named "Echo test"; turning away a seat it
// does not know, answering a call from the user's seat, playing back what it hears about
// one second later, and hanging up when it is stopped.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "call_seats.h"
#include "contacts/contact_names.h"
#include "contacts/inbound_introduction.h"
#include "support/fixtures.h"
#include "support/service_fixture.h"
#include "tone.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using call_seats::CallSeat;
using call_seats::json;

constexpr double tone_hz = 440;
constexpr double fed_amplitude = 0.3;
constexpr double heard_amplitude = 0.1;
constexpr auto burst = 300ms;
constexpr std::size_t second = 48000;

fs::path echo_seat_program() {
    const char* path = std::getenv("FERROLIN_ECHO_SEAT");
    if (path == nullptr || *path == '\0') throw std::runtime_error("FERROLIN_ECHO_SEAT is not set");
    return path;
}

std::string line_value(const std::string& out, const std::string& key) {
    const std::string text = "\n" + out;
    auto at = text.find("\n" + key + "=");
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
}

// What scripts/run runs before the window: the set-up, as the user, for the seat in `folder`.
fixtures::ProcessResult introduce(const fs::path& folder,
                                  const std::map<std::string, std::string>& user_env) {
    return fixtures::run(echo_seat_program(), {"introduce", folder.string(), fixtures::quodell().string()},
                         user_env, 120);
}

std::size_t files_in(const fs::path& folder) {
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// The Echo test seat running on its own folder, its KEY=VALUE lines collected.
class EchoSeat {
  public:
    EchoSeat(const fs::path& folder, std::map<std::string, std::string> env) {
        env["LOCALAPPDATA"] = folder.string();
        auto child = child_process::spawn({.program = echo_seat_program(),
                                           .environment = child_process::environment(env),
                                           .out = child_process::Pipe{},
                                           .err = child_process::File{folder / "echo-seat.err"}});
        if (!child) throw std::runtime_error("cannot start the Echo test seat: " + child.error().text());
        pid_ = child->pid;
        err_ = folder / "echo-seat.err";
        reader_ = std::jthread([this, out = std::move(child->out)] {
            while (auto line = child_process::read_line(out.get(), Clock::now() + 300s)) {
                std::lock_guard lock(mutex_);
                lines_.push_back(*line);
                changed_.notify_all();
            }
        });
    }
    ~EchoSeat() {
        if (pid_ > 0) child_process::stop(pid_, SIGKILL, Clock::now() + 10s);
    }

    bool wait_line(const std::string& line, std::chrono::seconds limit = 30s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit,
                                 [&] { return std::ranges::find(lines_, line) != lines_.end(); });
    }
    bool has_line(const std::string& line) {
        std::lock_guard lock(mutex_);
        return std::ranges::find(lines_, line) != lines_.end();
    }
    // SIGTERM, as scripts/run's trap sends it; the exit status.
    int stop() {
        const auto outcome = child_process::stop(std::exchange(pid_, -1), SIGTERM, Clock::now() + 20s);
        return outcome.exit_status();
    }
    std::string transcript() {
        std::lock_guard lock(mutex_);
        std::string out = "--- Echo test seat:\n";
        for (const auto& line : lines_) out += line + "\n";
        return out + "--- its standard error:\n" + fixtures::read_file(err_);
    }

  private:
    pid_t pid_ = -1;
    fs::path err_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::jthread reader_;
};

TEST(EchoDemo, SetUpIntroducesBothSeatsOnceAndNamesTheEchoSeat) {
    service_fixture::Service service({.extra_arguments = {}, .stun = true});
    // A user who never started Ferrolin: the set-up creates the user's seat too.
    fixtures::Profile user;
    fixtures::TempDir state;
    const auto folder = state.path() / "echo-seat";

    const auto first = introduce(folder, {});
    ASSERT_EQ(first.exit_status, 0) << first.out << first.err;
    const auto echo_id = line_value(first.out, "ECHO_SEAT_ID");
    const auto user_id = line_value(first.out, "SEAT_ID");
    ASSERT_TRUE(echo_id.starts_with("install-")) << first.out;
    ASSERT_TRUE(user_id.starts_with("install-")) << first.out;
    EXPECT_EQ(line_value(first.out, "INTRODUCTIONS"), "2");
    const auto file = inbound_introduction::contact_id(user_id, echo_id) + ".json";
    const auto user_contacts = user.local_app_data() / "Ferrolin" / "Contacts";
    const auto echo_contacts = folder / "Ferrolin" / "Contacts";
    EXPECT_TRUE(fs::exists(user_contacts / file));
    EXPECT_TRUE(fs::exists(echo_contacts / file));
    auto names = contact_names::local_names();
    ASSERT_TRUE(names) << names.error().text();
    EXPECT_EQ(*names, (contact_names::Names{{echo_id, "Echo test"}}));

    // Every later start finds the pair introduced and asks the service for nothing.
    const auto outbound = user.local_app_data() / "Ferrolin" / "Introductions" / "Outbound";
    const auto requested = files_in(outbound);
    const auto again = introduce(folder, {});
    ASSERT_EQ(again.exit_status, 0) << again.out << again.err;
    EXPECT_EQ(line_value(again.out, "ECHO_SEAT_ID"), echo_id);
    EXPECT_EQ(line_value(again.out, "INTRODUCTIONS"), "0");
    EXPECT_EQ(files_in(outbound), requested);

    // A name the user gave stays; a side that lost its contact is introduced again alone.
    ASSERT_TRUE(contact_names::set(echo_id, "My echo"));
    fs::remove(echo_contacts / file);
    const auto mended = introduce(folder, {});
    ASSERT_EQ(mended.exit_status, 0) << mended.out << mended.err;
    EXPECT_EQ(line_value(mended.out, "INTRODUCTIONS"), "1");
    EXPECT_TRUE(fs::exists(echo_contacts / file));
    EXPECT_EQ(contact_names::local_names()->at(echo_id), "My echo");
}

TEST(EchoDemo, SetUpFailsClearlyWithoutTheService) {
    fixtures::Profile user;
    fixtures::TempDir state;
    const auto failed =
        introduce(state.path() / "echo-seat", {{"FERROLIN_SERVICE_URL", "https://127.0.0.1:9"}});
    EXPECT_EQ(failed.exit_status, 1);
    EXPECT_TRUE(failed.err.starts_with("Error: ")) << failed.err;
    EXPECT_NE(failed.err.find("The seat could not reach the calling service: "), std::string::npos)
        << failed.err;
    // Nothing was accepted, so nothing is named.
    EXPECT_FALSE(fs::exists(user.local_app_data() / "Ferrolin" / "Voice" / "contact-names.json"));
}

TEST(EchoDemo, OnlyASavedContactIsAnsweredAndHearsItsToneComeBackAboutOneSecondLater) {
    service_fixture::Service service({.extra_arguments = {}, .stun = true});
    CallSeat caller("caller");
    const std::map<std::string, std::string> user_env{
        {"LOCALAPPDATA", caller->local_app_data().string()},
        {"XDG_CONFIG_HOME", (caller->local_app_data().parent_path() / "config").string()},
        {"FERROLIN_ICE_ADDRESSES", "127.0.0.1"},
        {"FERROLIN_STUN_HOST", "127.0.0.1"}};
    fixtures::TempDir state;
    const auto folder = state.path() / "echo-seat";
    const auto setup = introduce(folder, user_env);
    ASSERT_EQ(setup.exit_status, 0) << setup.out << setup.err;
    const auto echo_id = line_value(setup.out, "ECHO_SEAT_ID");
    EchoSeat echo(folder, user_env);
    ASSERT_TRUE(echo.wait_line("SIGNALING=UP")) << echo.transcript();

    // A seat the Echo test seat was never introduced to is turned away unanswered.
    {
        CallSeat stranger("stranger");
        stranger->add_contact(echo_id);
        stranger->send("call " + echo_id);
        ASSERT_TRUE(stranger->wait([](const json& v) {
            return v["status"] == "The person you called is unavailable." && v["busy"] == false;
        })) << stranger->transcript()
            << echo.transcript();
        EXPECT_FALSE(echo.has_line("ANSWERING=" + stranger->installation_id())) << echo.transcript();
        EXPECT_EQ(stranger->finish(), 0);
    }

    // The caller's microphone is silent but for one burst of tone, sent once the call is up.
    // Only the feeder's thread reads the start: it marks the first sample it writes after
    // the test asks for the burst.
    std::atomic<bool> burst_asked{false};
    std::optional<std::uint64_t> burst_from;
    const auto burst_samples = static_cast<std::uint64_t>(burst / 1ms) * second / 1000;
    pulse_fixture::Feeder voice(caller.devices.feed, [&](std::uint64_t i) {
        if (!burst_from && burst_asked) burst_from = i;
        if (!burst_from || i - *burst_from >= burst_samples) return 0.0F;
        return static_cast<float>(fed_amplitude *
                                  std::sin(2 * M_PI * tone_hz * double(i - *burst_from) / second));
    });
    caller->send("call " + echo_id);
    ASSERT_TRUE(echo.wait_line("ANSWERING=" + caller->installation_id()))
        << echo.transcript() << caller->transcript();
    ASSERT_TRUE(caller->wait(call_seats::status_is("Connected"), 30s))
        << caller->transcript() << echo.transcript();
    ASSERT_TRUE(echo.wait_line("STATUS=Connected")) << echo.transcript();
    pulse_fixture::Recorder speaker(caller.devices.speaker.id + ".monitor");
    (void)speaker.wait_for(second / 2);

    const auto sent_at = speaker.samples().size();
    burst_asked = true;
    const auto heard = speaker.wait_for(sent_at + 3 * second);
    ASSERT_GE(heard.size(), sent_at + 3 * second);
    const auto windows = tone::presence(heard, sent_at, tone_hz, heard_amplitude);
    const auto first = std::ranges::find(windows, true);
    ASSERT_NE(first, windows.end()) << "the tone never came back: "
                                    << tone::describe(heard, sent_at, 150, tone_hz) << echo.transcript();
    const auto delay_ms =
        static_cast<std::size_t>(first - windows.begin()) * tone::window_samples * 1000 / second;
    std::cout << "the tone came back " << delay_ms << " ms after it was sent\n";
    EXPECT_GE(delay_ms, 800u) << tone::describe(heard, sent_at, 150, tone_hz);
    EXPECT_LE(delay_ms, 1600u) << tone::describe(heard, sent_at, 150, tone_hz);
    // It comes back once, for about as long as it was sent.
    const auto heard_windows = static_cast<std::size_t>(std::ranges::count(windows, true));
    EXPECT_GE(heard_windows, 10u) << tone::describe(heard, sent_at, 150, tone_hz);
    EXPECT_LE(heard_windows, 20u) << tone::describe(heard, sent_at, 150, tone_hz);

    // scripts/run's trap ends the seat during the call: it hangs up before it goes.
    EXPECT_EQ(echo.stop(), 0) << echo.transcript();
    ASSERT_TRUE(caller->wait([](const json& v) {
        return v["status"].get<std::string>().starts_with("ended") && v["busy"] == false &&
               v["call_ended"] == true;
    })) << caller->transcript();
    EXPECT_EQ(caller->finish(), 0);
}

}  // namespace
