/*
 * Fills the window's State with fixed contacts, devices and an engine view, and names the controls
 * that must not act on them. load_sample() sets each list before the control that displays it, and
 * empties layout_key at the end. Proc::command() asks blocked_in_review() before it hands a
 * control to its normal handler.
 */
#include "desktop/voice_desktop_review.h"

#include <QComboBox>
#include <QListWidget>
#include <QSignalBlocker>
#include <algorithm>
#include <array>

#include "desktop/voice_desktop.h"

namespace voice_desktop {

namespace {

constexpr int loudest_volume_item = 10;
// A position in the ring-output box, not an index into outputs, which holds only entries 0 and 1
// here.
constexpr int speakers_item = 2;

// A control missing from this list reaches its normal handler in review mode too, so a new control
// with a live effect must be added.
constexpr std::array blocked_controls{
    id::call,        id::answer,          id::decline,         id::end_call,        id::mute,
    id::refresh,     id::contacts_window, id::microphone,      id::headphones,      id::ring_output,
    id::ring_volume, id::test_ring,       id::test_microphone, id::test_headphones, id::rename,
};

}  // namespace

Scene scene_of(std::string_view name) {
    if (name == "audio") return Scene::audio;
    if (name == "incoming") return Scene::incoming;
    return Scene::main;
}

void load_sample(State& state, std::string_view scene_name) {
    const Scene scene = scene_of(scene_name);
    state.contacts = {"sample-first", "sample-second", "sample-98"};
    state.names = {{"sample-first", "First Sample Contact"},
                   {"sample-second", "Second Sample Contact"},
                   {"sample-98", "98"}};
    auto* list = static_cast<QListWidget*>(state.h(id::contacts));
    {
        // Keeps clear() and setCurrentRow() from signalling a selection change while the list is
        // half filled; name_field() is therefore called explicitly afterwards.
        const QSignalBlocker block(list);
        list->clear();
        for (const auto& seat : state.contacts) list->addItem(brand::qt(display_name(state.names, seat)));
        list->setCurrentRow(0);
    }
    state.name_field();
    state.inputs = {{"sample-mic", "Headset Microphone (Poly Blackwire 3320 Series)"}};
    state.outputs = {{"sample-headset", "Headset Earphone (Poly Blackwire 3320 Series)"},
                     {"sample-ring", "Speakers (Realtek High Definition Audio)"}};
    choices(state.h(id::microphone), state.inputs, 0);
    choices(state.h(id::headphones), state.outputs, 0);
    choices(state.h(id::ring_output), state.outputs, speakers_item, true);
    {
        auto* volume = static_cast<QComboBox*>(state.h(id::ring_volume));
        const QSignalBlocker block(volume);
        volume->setCurrentIndex(loudest_volume_item);
    }
    state.view->update([scene](voice_call::View& v) {
        v.calling_enabled = true;
        v.signaling_up = true;
        v.incoming = scene == Scene::incoming;
        v.detail = "sample-first";
        v.status = std::string(review_status);
    });
    // The incoming scene also chooses Main, because the view's incoming flag is what makes
    // page_for() show the Incoming page.
    state.chosen_page = scene == Scene::audio ? Page::Audio : Page::Main;
    state.layout_key.clear();
}

bool blocked_in_review(int control) {
    return std::find(blocked_controls.begin(), blocked_controls.end(), control) != blocked_controls.end();
}

}  // namespace voice_desktop
