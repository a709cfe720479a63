// What the calling window does with the audio choices: the device and ring boxes save the
// moment the user picks, the two audio tests and Test Ring, Refresh, and the pages around
// them (Audio settings, Save & continue, Back, Settings).
#include <QComboBox>
#include <cstdint>

#include "desktop/voice_desktop.h"

namespace voice_desktop {

namespace {

constexpr std::string_view speech_saved = "Microphone and Headphones selections saved";
constexpr std::string_view ring_saved = "Ringer selection saved";
constexpr std::string_view sidetone_saved = "Sidetone saved. Use a headset to avoid feedback.";
constexpr std::string_view audio_choices_saved = "Audio choices saved";
constexpr std::string_view choose_both = "Choose both Microphone and Headphones to save your audio choices.";
constexpr std::string_view selection_not_saved = "Could not save this selection. Select it again to retry.";
constexpr std::string_view save_all_three = "Choose and save all three audio devices before continuing.";

constexpr std::string_view no_speech_selection = "Choose both a microphone and a playback device.";
constexpr std::string_view ring_output_unavailable =
    "The saved ringing output is unavailable. Choose a device.";
constexpr std::string_view ring_output_out_of_range = "Choose an available ringing output.";
constexpr std::string_view no_ring_volume = "Choose a ringtone volume.";

constexpr std::string_view ring_volume_zero = "Ring volume is zero. Increase it to hear the test.";
constexpr std::string_view choose_devices_first = "Choose a microphone and playback device first.";
constexpr std::string_view starting_audio_test = "Starting audio test…";

// Each item of the ring volume and sidetone boxes is one step of ten percent.
constexpr int percent_step = 10;

int picked(const QWidget* combo) {
    return static_cast<const QComboBox*>(combo)->currentIndex();
}

}  // namespace

std::optional<After> State::audio_button(int control) {
    switch (control) {
        case id::refresh:
            reload();
            return After::refresh;
        case id::test_ring:
            if (auto saved = save_ring(); !saved) {
                brand::alert(hwnd, saved.error().text());
            } else if (ring.volume == 0) {
                brand::alert(hwnd, std::string(ring_volume_zero));
            } else {
                ringer.test();
            }
            return After::refresh;
        case id::test_microphone:
        case id::test_headphones: {
            const auto devices = selection();
            if (!devices) {
                brand::alert(hwnd, std::string(choose_devices_first));
                return After::refresh;
            }
            pending(*view, starting_audio_test);
            if (control == id::test_microphone) {
                (void)commands.try_send(voice_call::TestMicrophone{*devices});
            } else {
                (void)commands.try_send(voice_call::TestPlayback{*devices});
            }
            return After::refresh;
        }
        case id::audio_settings:
            go_to(Page::Audio, true);
            return After::stays;
        case id::save_continue:
            if (!visual_review) {
                auto saved = save_speech();
                if (saved) saved = save_ring();
                if (!saved) {
                    action_notice = std::string(save_all_three);
                    brand::alert(hwnd, saved.error().text());
                    return After::refresh;
                }
            }
            needs_audio = false;
            action_notice = std::string(audio_choices_saved);
            go_to(Page::Main, true);
            return After::stays;
        case id::back:
            // Only leaving the Settings page changes where the next start opens.
            if (!visual_review && chosen_page == Page::Setup) {
                if (auto stored = save_settings_expanded(false); !stored)
                    brand::alert(hwnd, stored.error().text());
            }
            needs_audio = false;
            go_to(Page::Main, true);
            return After::stays;
        case id::settings:
            if (!visual_review) {
                if (auto stored = save_settings_expanded(true); !stored)
                    brand::alert(hwnd, stored.error().text());
            }
            go_to(Page::Setup, true);
            return After::stays;
        default:
            return std::nullopt;
    }
}

void State::audio_combo(int control) {
    if (control == id::sidetone) {
        // The sidetone box stays usable during a call: the audio thread reads the new level
        // on its next playback frame.
        const int item = picked(h(id::sidetone));
        if (!visual_review && item >= 0) {
            if (auto saved = voice_audio::save_sidetone(static_cast<std::uint8_t>(item * percent_step))) {
                action_notice = std::string(sidetone_saved);
            } else {
                brand::alert(hwnd, saved.error().text());
            }
        }
        update();
        return;
    }
    // The device boxes are disabled while a call or test runs; a pick that still arrives
    // then must not change the devices under it.
    const voice_call::View copy = view->copy();
    if (copy.busy || copy.incoming) return;
    error::Status saved;
    if (control == id::ring_output || control == id::ring_volume) {
        saved = save_ring();
    } else if (!selection()) {
        action_notice = std::string(choose_both);
        update();
        return;
    } else {
        saved = save_speech();
    }
    if (!saved) {
        action_notice = std::string(selection_not_saved);
        brand::alert(hwnd, saved.error().text());
    }
    update();
}

error::Status State::save_speech() {
    const auto devices = selection();
    if (!devices) return error::fail(std::string(no_speech_selection));
    if (auto saved = voice_audio::save(*devices); !saved) return saved;
    action_notice = std::string(speech_saved);
    return {};
}

error::Status State::save_ring() {
    const int output_item = picked(h(id::ring_output));
    if (output_item < 0) return error::fail(std::string(ring_output_unavailable));
    // Item 0 is the default output, every later item one of `outputs`.
    std::optional<voice_audio::Endpoint> output;
    if (output_item > 0) {
        if (static_cast<std::size_t>(output_item) > outputs.size())
            return error::fail(std::string(ring_output_out_of_range));
        output = outputs[static_cast<std::size_t>(output_item - 1)];
    }
    const int volume_item = picked(h(id::ring_volume));
    if (volume_item < 0) return error::fail(std::string(no_ring_volume));
    const ringtone::Settings chosen{std::move(output), static_cast<std::uint8_t>(volume_item * percent_step)};
    if (auto saved = ringtone::save(chosen); !saved) return saved;
    ring = chosen;
    ringer.settings(chosen);
    action_notice = std::string(ring_saved);
    return {};
}

}  // namespace voice_desktop
