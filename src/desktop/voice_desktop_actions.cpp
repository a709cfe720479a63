// What the calling window does when the user acts on a call or a missed call: Call, Answer,
// Decline, End call and Mute, the missed-calls page, call back and clear history. A
// control that starts work in the worker writes a pending status first, so the window's
// controls lock at once, then sends one command; a send to a gone worker is ignored.
#include <QListWidget>
#include <algorithm>

#include "calling/voice_call_contacts.h"
#include "desktop/voice_desktop.h"

namespace voice_desktop {

namespace {

// The missed call the user picked: the newest one, or the selected row of the list.
std::optional<missed_calls::Entry> missed_entry(const std::vector<missed_calls::Entry>& shown,
                                                const QWidget* list, bool latest) {
    const int row = latest ? 0 : static_cast<const QListWidget*>(list)->currentRow();
    if (row < 0 || static_cast<std::size_t>(row) >= shown.size()) return std::nullopt;
    return shown[static_cast<std::size_t>(row)];
}

bool idle_and_online(const voice_call::View& view) {
    return !view.busy && !view.incoming && view.signaling_up;
}

constexpr std::string_view clear_history_question = "Clear your missed-call history? Contacts are kept.";
constexpr std::string_view clear_history_caption = "Clear missed calls";

// The box stays open while the timer goes on, so the answer is checked against the view as
// it is then: a call or a load that began meanwhile keeps the history.
void confirm_clear_history(State& state) {
    ask(state.hwnd, std::string(clear_history_question), std::string(clear_history_caption),
        [&state](bool yes) {
            if (!yes) return;
            const bool review = state.visual_review;
            state.view->update([review](voice_call::View& v) {
                if (!review && !v.busy && !v.incoming && !v.history.loading) v.history.clear_requested = true;
            });
            state.update();
        });
}

}  // namespace

void pending(voice_call::SharedView& view, std::string_view text) {
    view.update([text](voice_call::View& v) {
        v.status = std::string(text);
        v.incoming = false;
        v.busy = true;
    });
}

void State::stop_ring() {
    const std::string call_id = view->copy().call_id;
    ringer.silence(call_id);
}

void State::history_callback(bool latest) {
    if (visual_review || !idle_and_online(view->copy())) return;
    const auto entry = missed_entry(shown_missed, h(id::missed_list), latest);
    const auto devices = selection();
    if (!entry || !devices) return;
    // The caller may have stopped being a contact since the list was drawn.
    const auto callable = voice_call::contacts();
    if (std::ranges::find(callable, entry->caller) == callable.end()) return;
    chosen_page = Page::Main;
    layout_key.clear();
    pending(*view, voice_call::status::preparing_call);
    (void)commands.try_send(voice_call::Call{entry->caller, *devices});
}

std::optional<After> State::call_button(int control) {
    switch (control) {
        case id::call: {
            const auto peer = current();
            const auto devices = selection();
            if (!peer || !devices) break;
            pending(*view, voice_call::status::preparing_call);
            (void)commands.try_send(voice_call::Call{*peer, *devices});
            break;
        }
        case id::answer: {
            const auto devices = selection();
            if (!devices) break;
            stop_ring();
            pending(*view, voice_call::status::answering);
            (void)commands.try_send(voice_call::Answer{*devices});
            break;
        }
        case id::decline:
            stop_ring();
            (void)commands.try_send(voice_call::Decline{});
            break;
        case id::end_call:
            (void)commands.try_send(voice_call::HangUp{});
            break;
        case id::mute: {
            const bool muted =
                view->update([](voice_call::View& v) { return v.mute_requested = !v.mute_requested; });
            (void)commands.try_send(voice_call::SetMuted{muted});
            break;
        }
        case id::missed_calls:
            // The page change refreshes by itself.
            go_to(Page::History, false);
            return After::stays;
        case id::call_back_latest:
            history_callback(true);
            break;
        case id::clear_history:
            confirm_clear_history(*this);
            break;
        case id::call_back:
            history_callback(false);
            break;
        default:
            return std::nullopt;
    }
    return After::refresh;
}

}  // namespace voice_desktop
