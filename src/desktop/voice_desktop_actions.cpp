// What the calling window does when the user acts on a call or a missed call: Call, Answer,
// Decline, End call and Mute, the missed-calls page, call back and clear history. A
// control that starts work in the worker writes a pending status first, so the window's
// controls lock at once, then sends one command; a send to a gone worker is ignored.
#include <QWidget>

#include "desktop/voice_desktop.h"

namespace voice_desktop {

void pending(voice_call::SharedView& view, std::string_view text) {
    view.update([text](voice_call::View& v) {
        v.status = std::string(text);
        v.incoming = false;
        v.busy = true;
    });
}

void State::stop_ring() {
    const std::string call_id = view->update([](voice_call::View& v) { return v.call_id; });
    ringer.silence(call_id);
}

void State::history_callback(bool) {}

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
        default:
            return std::nullopt;
    }
    return After::refresh;
}

}  // namespace voice_desktop
