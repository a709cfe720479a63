// The call and missed-call handlers of the calling window without a worker: what each one
// sends, the pending status it shows, and every condition under which it does nothing.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QListWidget>
#include <filesystem>
#include <optional>
#include <variant>

#include "desktop/window_fixture.h"
#include "entry/voice_identity.h"
#include "support/contact_files.h"

namespace {

using namespace voice_desktop;
using voice_call::View;

// The two ids differ so that the peer of a sent call shows which missed-call entry the handler
// used.
const std::string caller = "install-0b6f2c1e-4d7a-4f3e-9a51-7c2d8e6b1a90";
const std::string other_caller = "install-5e8d1a3c-2b9f-4c6e-8d17-3a4f6b2c9e05";

// Every test starts from an idle, online seat with two contacts and devices selected. With no
// worker attached, commands stay in the session's receiver until a test takes them out through
// sent() or sent_call().
class WindowCalls : public window_fixture::WindowTest {
  protected:
    // The order matters: the saved audio choices, the identity and the contacts have to be on disk
    // before the window opens. Selecting devices and enabling calling come last because they work
    // through the open session, and the fatal-failure check stops SetUp before they could
    // dereference an empty one.
    void SetUp() override {
        window_fixture::save_audio_choices(profile);
        ASSERT_TRUE(voice_identity::Identity::prepare());
        contact_files::add_contact(profile.local_app_data(), caller);
        contact_files::add_contact(profile.local_app_data(), other_caller);
        ASSERT_NO_FATAL_FAILURE(open_window());
        select_devices();
        enable_calling();
    }

    // The two missed calls, newest first, on the History page with the older one selected.
    void missed_calls() {
        // Entry 0 is the newest, from other_caller, and entry 1 is the older one, from caller.
        // Selecting row 1 below therefore makes "latest" and "selected" name different peers, so
        // mixing up the two buttons cannot pass.
        set_view([](View& v) {
            v.history.entries = {{"missed-2", other_caller, 1700000100}, {"missed-1", caller, 1700000000}};
        });
        ASSERT_EQ(state().shown_missed.size(), 2u);
        static_cast<QListWidget*>(control(id::missed_list))->setCurrentRow(1);
    }

    // Takes one command off the queue without waiting and gives nullopt when there is none. Each
    // call consumes what it returns, so a second call tells whether a press sent more than one
    // command.
    std::optional<voice_call::Command> sent() {
        auto taken = session->receiver->try_recv();
        if (!taken) return std::nullopt;
        return std::move(*taken);
    }
    // A command of another kind is consumed too and reported as nullopt, the same as an empty
    // queue.
    std::optional<voice_call::Call> sent_call() {
        auto command = sent();
        if (!command || !std::holds_alternative<voice_call::Call>(*command)) return std::nullopt;
        return std::get<voice_call::Call>(*command);
    }
};

TEST_F(WindowCalls, CallBackCallsTheLatestOrTheSelectedCallerFromTheMainPage) {
    missed_calls();
    for (const bool latest : {true, false}) {
        state().chosen_page = Page::History;
        // The first round leaves the view busy with a pending status. Without this reset the
        // second press would meet a busy seat and send nothing.
        set_view([](View& v) {
            v.busy = false;
            v.status = "Ready";
        });
        state().button(latest ? id::call_back_latest : id::call_back);
        const auto call = sent_call();
        ASSERT_TRUE(call) << latest;
        // Row 1 stays selected in both rounds: call_back_latest must ignore it and call
        // other_caller, while call_back must follow it and call caller.
        EXPECT_EQ(call->peer, latest ? other_caller : caller);
        EXPECT_EQ(call->selection.input.id, window_fixture::test_inputs()[0].id);
        EXPECT_EQ(call->selection.output.id, window_fixture::test_outputs()[0].id);
        EXPECT_EQ(state().chosen_page, Page::Main);
        const View v = state().view->copy();
        EXPECT_EQ(v.status, voice_call::status::preparing_call);
        EXPECT_TRUE(v.busy);
        EXPECT_FALSE(sent()) << "one command per press";
    }
}

TEST_F(WindowCalls, CallBackDoesNothingUnlessTheSeatIsIdleOnlineAndTheCallerStillAContact) {
    missed_calls();
    // Each arrange step breaks one condition of an otherwise idle seat, so a command that gets
    // through points to the one check that let it pass.
    const struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"busy", [this] { set_view([](View& v) { v.busy = true; }); }},
        {"incoming", [this] { set_view([](View& v) { v.incoming = true; }); }},
        {"signalling down", [this] { set_view([](View& v) { v.signaling_up = false; }); }},
        {"no devices", [this] { static_cast<QComboBox*>(control(id::headphones))->setCurrentIndex(-1); }},
        {"no longer a contact",
         [this] {
             // Removing the contact files leaves the history entries and the selected row as they
             // are, so only the contact lookup can stop the call.
             for (const auto& file :
                  std::filesystem::directory_iterator(profile.local_app_data() / "Ferrolin" / "Contacts"))
                 std::filesystem::remove(file.path());
         }},
        {"visual review", [this] { state().visual_review = true; }},
    };
    for (const auto& c : cases) {
        c.arrange();
        // Copied after arrange, so the status comparison below sees only what the two presses
        // changed.
        const View before = state().view->copy();
        state().chosen_page = Page::History;
        for (const int button : {id::call_back_latest, id::call_back}) state().button(button);
        EXPECT_FALSE(sent()) << c.name;
        EXPECT_EQ(state().chosen_page, Page::History) << c.name;
        EXPECT_EQ(state().view->copy().status, before.status) << c.name;
        // Back to an idle seat with both contacts and devices for the next case.
        state().visual_review = false;
        // Both contacts are written again after every case, not only after the one that deleted
        // them, so the order of the cases does not matter.
        contact_files::add_contact(profile.local_app_data(), caller);
        contact_files::add_contact(profile.local_app_data(), other_caller);
        select_devices();
        set_view([](View& v) {
            v.busy = false;
            v.incoming = false;
            v.signaling_up = true;
        });
    }
    // Only call_back is pressed here, since it is the button that depends on a selected row. The
    // loop has just restored everything else, which leaves the missing selection as the only
    // reason to send nothing.
    static_cast<QListWidget*>(control(id::missed_list))->setCurrentRow(-1);
    state().button(id::call_back);
    EXPECT_FALSE(sent()) << "no row selected";
}

TEST_F(WindowCalls, ClearHistoryAsksAndOnlyAnIdleSeatNotLoadingIsCleared) {
    missed_calls();
    // The whole box is compared with this value, so a change to its title, text, icon, buttons or
    // answer field fails the test.
    const message_box::Box question{
        "Clear missed calls", "Clear your missed-call history? Contacts are kept.",
        message_box::Icon::question, message_box::Buttons::yes_no, message_box::Answer::no};
    const struct {
        const char* name;
        // When empty, no answer is queued for the fake box, and the case expects the history to
        // stay uncleared.
        std::optional<message_box::Answer> answer;
        std::function<void(View&)> meanwhile;  // what changed while the box was open
        bool review;
        bool cleared;
    } cases[] = {
        {"No", std::nullopt, [](View&) {}, false, false},
        {"Yes while a fetch loads", message_box::Answer::yes, [](View& v) { v.history.loading = true; },
         false, false},
        {"Yes after a call began", message_box::Answer::yes, [](View& v) { v.busy = true; }, false, false},
        {"Yes while a call waits", message_box::Answer::yes, [](View& v) { v.incoming = true; }, false,
         false},
        {"Yes in visual review", message_box::Answer::yes, [](View&) {}, true, false},
        {"Yes", message_box::Answer::yes, [](View&) {}, false, true},
    };
    for (const auto& c : cases) {
        // Boxes from earlier cases are dropped so that the count of one below covers this press
        // alone.
        boxes.boxes.clear();
        if (c.answer) boxes.answers.push_back(*c.answer);
        state().visual_review = c.review;
        state().button(id::clear_history);
        // The box opens after the handler returned, as a queued call.
        EXPECT_TRUE(boxes.boxes.empty()) << c.name;
        // set_view changes the view first and processes events afterwards, so the queued box opens
        // with the new state already in place. A Yes is thus judged against the view at answer
        // time: the seat was idle at the press but may be busy by now.
        set_view([&](View& v) {
            v.history.loading = false;
            v.busy = false;
            v.incoming = false;
            v.history.clear_requested = false;
            c.meanwhile(v);
        });
        // Fatal because the next line indexes the first box.
        ASSERT_EQ(boxes.boxes.size(), 1u) << c.name;
        EXPECT_EQ(boxes.boxes[0], question) << c.name;
        // Clearing is a request flag in the view and not a command, which is why the queue must
        // stay empty even in the case that clears.
        EXPECT_EQ(state().view->copy().history.clear_requested, c.cleared) << c.name;
        EXPECT_FALSE(sent()) << c.name;
    }
}

TEST_F(WindowCalls, MissedCallsOpensTheHistoryPageWhereTheUserWas) {
    resize_client(720, 340);
    state().scroll = 120;
    state().layout();
    // The layout may adjust the requested 120, so the value it settled on is read back and
    // compared later. It must be above zero, or a handler that resets the scroll to the top would
    // pass unnoticed.
    const int scroll = state().scroll;
    ASSERT_GT(scroll, 0);
    state().button(id::missed_calls);
    EXPECT_EQ(state().chosen_page, Page::History);
    EXPECT_EQ(state().page(), Page::History);
    EXPECT_EQ(state().scroll, scroll);
    EXPECT_FALSE(sent());
}

TEST_F(WindowCalls, CallAndAnswerNeedDevicesAndShowTheirPendingStatusFirst) {
    state().reload_contacts();
    static_cast<QListWidget*>(control(id::contacts))->setCurrentRow(0);
    // These two values are markers: the pending update after a call may change the status and the
    // busy flag but must leave the detail and the call id alone.
    set_view([](View& v) {
        v.detail = "kept detail";
        v.call_id = "call-kept";
    });
    // Only the microphone is deselected. A contact is selected and the headphones are still
    // chosen, so one missing device has to be enough to stop the call.
    static_cast<QComboBox*>(control(id::microphone))->setCurrentIndex(-1);
    for (const int button : {id::call, id::answer}) state().button(button);
    EXPECT_FALSE(sent()) << "no device selection";
    EXPECT_FALSE(state().view->copy().busy);

    select_devices();
    state().button(id::call);
    const auto call = sent_call();
    ASSERT_TRUE(call);
    // The expected peer is read from the window's own list at the selected row, so the test does
    // not depend on how the two contacts are sorted.
    EXPECT_EQ(call->peer, state().contacts[0]);
    View v = state().view->copy();
    EXPECT_EQ(v.status, voice_call::status::preparing_call);
    EXPECT_TRUE(v.busy);
    EXPECT_EQ(v.detail, "kept detail");
    EXPECT_EQ(v.call_id, "call-kept");
    // Passes when the Call button is hidden or disabled; either one keeps a second call from being
    // started.
    EXPECT_FALSE(control(id::call)->isVisibleTo(&frame()) && control(id::call)->isEnabled());

    // Sending the call left the seat busy, so the view is turned into an idle one with a call
    // waiting before Answer is pressed.
    set_view([](View& v) {
        v.busy = false;
        v.incoming = true;
    });
    state().button(id::answer);
    ASSERT_TRUE(std::holds_alternative<voice_call::Answer>(sent().value()));
    v = state().view->copy();
    EXPECT_EQ(v.status, voice_call::status::answering);
    EXPECT_TRUE(v.busy);
    EXPECT_FALSE(v.incoming);

    // Decline and End call need nothing; Mute flips the request and says so.
    state().button(id::decline);
    EXPECT_TRUE(std::holds_alternative<voice_call::Decline>(sent().value()));
    state().button(id::end_call);
    EXPECT_TRUE(std::holds_alternative<voice_call::HangUp>(sent().value()));
    // The first press asks for muted = true and the label becomes "Unmute"; the second asks for
    // false and it returns to "Mute". The label follows the request in the view, as no worker is
    // there to confirm it.
    for (const bool muted : {true, false}) {
        state().button(id::mute);
        const auto command = sent();
        ASSERT_TRUE(command && std::holds_alternative<voice_call::SetMuted>(*command));
        EXPECT_EQ(std::get<voice_call::SetMuted>(*command).muted, muted);
        EXPECT_EQ(state().view->copy().mute_requested, muted);
        EXPECT_EQ(brand::value(control(id::mute)), muted ? "Unmute" : "Mute");
    }
}

}  // namespace
