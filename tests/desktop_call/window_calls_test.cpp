// The calling window's call and missed-call buttons against the real service: this
// process's window is seat A, a headless seat is B. Every step waits for what a user would
// see before the next one, as a user does.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QListWidget>
#include <algorithm>
#include <chrono>
#include <string>

#include "window_seats.h"

namespace {

using namespace std::chrono_literals;
using call_seats::json;
using voice_desktop::Page;
namespace id = voice_desktop::id;
namespace status = voice_call::status;

// Applies to each wait separately, not to a whole scenario, so a test of many steps may run far
// longer. Steps that need another limit pass their own.
constexpr auto step_limit = 30s;

// Seat A's window as the user sees and works it, beside seat B.
class Users {
  public:
    // Both references must outlive this object; run builds it inside the window's callback, where
    // the state and the seats are alive.
    Users(voice_desktop::State& state, window_seats::Seats& seats) : state_(state), seats_(seats) {}

    // The cast is unchecked, so `control` must name a button. click() runs the connected handlers
    // before it returns, which lets the tests check their effect at once, and it does nothing on a
    // disabled button, so most steps wait for enabled() first.
    void press(int control) { static_cast<QAbstractButton*>(state_.h(control))->click(); }
    // Asks whether the control would show with the window itself shown, so the answer depends on
    // the page's layout and not on the state of the window.
    bool shown(int control) const { return state_.h(control)->isVisibleTo(state_.hwnd); }
    bool enabled(int control) const { return state_.h(control)->isEnabled(); }
    std::string text(int control) const { return brand::value(state_.h(control)); }
    voice_call::View a() const { return state_.view->copy(); }
    Page page() const { return state_.page(); }

    bool a_shows(const std::function<bool(const voice_call::View&)>& done,
                 std::chrono::milliseconds limit = step_limit) {
        // Takes a fresh copy of the view on every look; a copy made once before the loop would
        // never change.
        return window_seats::pump_until([&] { return done(a()); }, limit);
    }
    bool window_shows(const std::function<bool()>& done, std::chrono::milliseconds limit = step_limit) {
        return window_seats::pump_until(done, limit);
    }
    // Waits for B's latest view while A's window goes on ticking.
    bool b_shows(const seat_process::Predicate& done, std::chrono::milliseconds limit = step_limit) {
        // Only the latest view is looked at, so `done` must describe a state that lasts; one that
        // B replaces between two looks goes unseen.
        return window_seats::pump_until([&] { return done(seats_.b->latest()); }, limit);
    }
    void b_does(const std::string& command) { seats_.b->send(command); }

    // Both seats idle with signalling up and the window's devices chosen: Call can be pressed.
    bool both_ready() {
        return window_shows([&] {
            const auto v = a();
            // Window state and B's state are tested in the same look, so an idle A cannot be
            // paired with an older look at B. A view of B without "busy" counts as busy. The
            // contact check matters to select_b, which needs B's row to exist.
            return v.calling_enabled && v.signaling_up && !v.busy && !v.incoming &&
                   state_.selection().has_value() && call_seats::ready_to_call(seats_.b->latest()) &&
                   !seats_.b->latest().value("busy", true) &&
                   std::ranges::find(state_.contacts, seats_.b_id) != state_.contacts.end();
        });
    }
    bool b_rings_from_a() {
        // "detail" is read only once "incoming" is true, and must be A's id, so a ring from
        // elsewhere does not pass.
        return b_shows(
            [&](const json& v) { return v.value("incoming", false) && v["detail"] == seats_.a_id; });
    }
    bool both_connected() {
        // The waits run one after the other, each with its own limit: with 30 s apiece this may
        // take up to 60 s before it fails.
        return a_shows([](const voice_call::View& v) { return v.status == status::connected; }) &&
               b_shows(call_seats::status_is(std::string(status::connected)));
    }
    bool b_idle() {
        // Both defaults are true, so a view that lacks either field is taken as still in a call.
        return b_shows([](const json& v) { return !v.value("busy", true) && !v.value("incoming", true); });
    }
    void select_b() {
        // The position in state_.contacts is used as the list row, so both must have the same
        // order. Call this after both_ready: with B absent the index would be one past the last
        // contact.
        const auto row = std::ranges::find(state_.contacts, seats_.b_id) - state_.contacts.begin();
        static_cast<QListWidget*>(state_.h(id::contacts))->setCurrentRow(static_cast<int>(row));
    }
    // Counts what the list widget holds, not the entries in the view, so it shows whether the
    // window has caught up with the history.
    int missed_rows() const { return static_cast<QListWidget*>(state_.h(id::missed_list))->count(); }

  private:
    voice_desktop::State& state_;
    window_seats::Seats& seats_;
};

// Runs `scenario` in seat A's window; an empty result means every step was seen.
std::string run(window_seats::Seats& seats, const std::function<std::string(Users&)>& scenario) {
    std::string trouble;
    const auto ran = seats.run_window([&](voice_desktop::State& state) {
        Users users(state, seats);
        trouble = scenario(users);
        // Added while the window is still open, so the status and transcript are those of the
        // moment the step failed.
        if (!trouble.empty()) trouble += " (A: " + users.a().status + ")\n" + seats.b->transcript();
        // Closes on success and failure alike; run_window returns only after the window's loop has
        // ended.
        state.hwnd->close();
    });
    // Checked first because the scenario may never have started, and `trouble` would then be empty
    // and read as success.
    if (!ran) return "the window did not run: " + ran.error().text();
    return trouble;
}

// Three calls on the same pair of seats: A calls B, B calls A and is declined, B calls A and is
// answered. Each starts from what the one before left behind, so a call that does not wind down
// fully fails the next.
TEST(WindowCalls, CallMuteEndThenDeclineAndAnswerAnIncomingCall) {
    window_seats::Seats seats;
    const auto trouble = run(seats, [&](Users& users) -> std::string {
        if (!users.both_ready()) return "calling never became ready";
        users.select_b();
        if (!users.window_shows([&] { return users.enabled(id::call); })) return "Call stayed disabled";

        // A calls B from the Call button; the controls lock before the worker takes it.
        users.press(id::call);
        // Read straight after the click with no wait: the handler itself must set the pending
        // status and the busy flag.
        if (users.a().status != status::preparing_call || !users.a().busy) return "no pending status";
        if (users.shown(id::call) || !users.shown(id::end_call)) return "Call still offered while pending";
        if (!users.b_rings_from_a()) return "B never rang";
        users.b_does("answer");
        if (!users.both_connected()) return "the call never connected";
        if (users.shown(id::call) || !users.shown(id::end_call) || !users.shown(id::mute))
            return "wrong call buttons during the call";

        // Mute reaches the call and back; the caption follows.
        users.press(id::mute);
        // Two fields are at work: mute_requested is the window's wish and changes with the click,
        // while `muted` follows once the call has acted on it, so only the second is waited for.
        if (!users.a().mute_requested || users.text(id::mute) != "Unmute") return "Mute did not take";
        if (!users.a_shows([](const voice_call::View& v) { return v.muted; })) return "the call never muted";
        users.press(id::mute);
        if (users.a().mute_requested || users.text(id::mute) != "Mute") return "Unmute did not take";
        if (!users.a_shows([](const voice_call::View& v) { return !v.muted; }))
            return "the call stayed muted";

        users.press(id::end_call);
        if (!users.a_shows([](const voice_call::View& v) { return !v.busy && v.status == status::ended; }))
            return "End call left A busy";
        if (!users.b_idle()) return "B's call went on";
        if (!users.window_shows([&] { return users.shown(id::call); })) return "Call not offered again";

        // B calls A at once, as soon as both show idle: Decline, then again and Answer.
        for (const bool answer : {false, true}) {
            // On the second pass this also waits until both seats have left the declined call.
            if (!users.both_ready()) return "not ready for B's call";
            users.b_does("call " + seats.a_id);
            if (!users.window_shows([&] { return users.page() == Page::Incoming; }))
                return "no Incoming page";
            // The page being up does not prove that its buttons are enabled, and a click on a
            // disabled one would be lost.
            if (!users.window_shows([&] { return users.enabled(id::answer) && users.enabled(id::decline); }))
                return "Answer or Decline disabled";
            if (!answer) {
                users.press(id::decline);
                if (!users.a_shows([](const voice_call::View& v) {
                        return v.status == status::declined && !v.incoming && !v.busy;
                    }))
                    return "A still ringing after Decline";
                // The caller is told only that the person is unavailable; "declined" appears on
                // the side that declined.
                if (!users.b_shows(call_seats::status_is(std::string(status::peer_unavailable))))
                    return "B never heard of the Decline";
                if (!users.window_shows([&] { return users.page() == Page::Main; })) return "still Incoming";
                continue;
            }
            users.press(id::answer);
            // The click must drop `incoming` at once, before the call has connected.
            if (users.a().status != status::answering || users.a().incoming) return "no Answering status";
            if (!users.both_connected()) return "the answered call never connected";
            users.press(id::end_call);
            if (!users.b_idle()) return "B's answered call went on";
            if (!users.a_shows([](const voice_call::View& v) { return !v.busy; })) return "A stayed busy";
        }
        return {};
    });
    EXPECT_TRUE(trouble.empty()) << trouble;
}

TEST(WindowCalls, AMissedCallIsShownCalledBackAndCleared) {
    window_seats::Seats seats;
    const auto trouble = run(seats, [&](Users& users) -> std::string {
        if (!users.both_ready()) return "calling never became ready";

        // B calls and gives up before A answers.
        users.b_does("call " + seats.a_id);
        if (!users.window_shows([&] { return users.page() == Page::Incoming; })) return "no Incoming page";
        users.b_does("hangup");
        // Two separate things must happen: the ringing stops and the entry reaches A's history.
        // The wait gets 60 s, twice the usual limit.
        if (!users.a_shows(
                [](const voice_call::View& v) { return !v.incoming && !v.history.entries.empty(); }, 60s))
            return "the missed call never arrived";

        // The missed-calls line on the Main page, then the History page.
        if (!users.window_shows([&] {
                // The same caption control serves two pages: here it names the latest missed call,
                // on the History page it holds the explanation checked below. Only the start is
                // compared, so the text after the dash is free to vary.
                return users.page() == Page::Main && users.shown(id::missed_caption) &&
                       users.text(id::missed_caption).starts_with("Missed call: Unnamed contact — ") &&
                       users.shown(id::missed_calls) && users.text(id::missed_calls) == "Missed calls (1)" &&
                       users.shown(id::call_back_latest);
            }))
            return "no missed-calls line: " + users.text(id::missed_caption);
        users.press(id::missed_calls);
        if (users.page() != Page::History || users.missed_rows() != 1 ||
            !users.text(id::missed_caption).starts_with("Calls from saved contacts in the last 24 hours."))
            return "no History page";

        // Call back from the list: the Main page, the pending status, B rings; B declines.
        if (!users.window_shows([&] { return users.enabled(id::call_back); })) return "Call back disabled";
        users.press(id::call_back);
        if (users.page() != Page::Main || users.a().status != status::preparing_call)
            return "Call back did not start a call";
        if (!users.b_rings_from_a()) return "B never rang on Call back";
        users.b_does("decline");
        if (!users.a_shows([](const voice_call::View& v) { return v.status == status::peer_unavailable; }))
            return "A never heard of the Decline";

        // Call back latest from the Main page; B answers this time.
        if (!users.both_ready()) return "not ready after the call back";
        if (!users.window_shows(
                [&] { return users.shown(id::call_back_latest) && users.enabled(id::call_back_latest); }))
            return "Call back latest not offered";
        users.press(id::call_back_latest);
        if (users.a().status != status::preparing_call) return "Call back latest did not start a call";
        // The missed entry survives the first call back, which B declined, and the answered one
        // too: the clearing steps below still expect one row.
        if (!users.b_rings_from_a()) return "B never rang on Call back latest";
        users.b_does("answer");
        if (!users.both_connected()) return "the call back never connected";
        users.press(id::end_call);
        if (!users.b_idle() || !users.both_ready()) return "the call back did not end";

        // Clear history: No keeps it, Yes clears it.
        users.press(id::missed_calls);
        if (!users.window_shows([&] { return users.enabled(id::clear_history); })) return "Clear disabled";
        // The whole box is compared, not just its text, so a change of title, icon, buttons or the
        // last answer field fails the test as well.
        const message_box::Box question{
            "Clear missed calls", "Clear your missed-call history? Contacts are kept.",
            message_box::Icon::question, message_box::Buttons::yes_no, message_box::Answer::no};
        users.press(id::clear_history);
        // No answer has been queued for the fake yet, and the checks below expect this box to
        // leave the history alone. It must also be the first box of the test.
        if (!users.window_shows([&] { return seats.boxes.boxes.size() == 1; })) return "no question";
        if (seats.boxes.boxes.back() != question)
            return "the wrong question: " + seats.boxes.boxes.back().text;
        if (users.a().history.clear_requested || users.missed_rows() != 1) return "No cleared the history";
        // A fetch that runs as Yes lands keeps the history: the user asks again.
        for (int asked = 1; users.a().history.entries.size() == 1 && asked <= 3; ++asked) {
            if (!users.window_shows([&] { return users.enabled(id::clear_history); }))
                return "Clear disabled";
            // Queued before the click, so that the answer is there when the box asks for it.
            seats.boxes.answers.push_back(message_box::Answer::yes);
            users.press(id::clear_history);
            if (!users.window_shows([&] { return seats.boxes.boxes.size() == std::size_t(1 + asked); }))
                return "no second question";
            (void)users.a_shows([](const voice_call::View& v) { return v.history.entries.empty(); }, 10s);
        }
        // Also the verdict on the loop above: if all three tries failed, the row is still there
        // and this wait runs out.
        if (!users.window_shows([&] { return users.missed_rows() == 0; })) return "Yes kept the history";
        if (!users.window_shows([&] { return !users.enabled(id::clear_history); }))
            return "Clear still offered";
        return {};
    });
    EXPECT_TRUE(trouble.empty()) << trouble;
}

}  // namespace
