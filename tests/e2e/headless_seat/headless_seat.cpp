// One seat without a window, for whole-system tests: the call worker on this process's
// LOCALAPPDATA, the window's commands read from standard input one per line, and every
// change of the shared view written to standard output as one JSON line.
//
//   ferrolin-headless-seat [--signalling-session] [--microphone ID] [--speaker ID]
//                          [--ring-output ID] [--ring-volume N] [--playback-counters]
//
// Commands: call PEER | answer | decline | hangup | hangup-if-current N | mute |
// test-microphone | test-playback | clear-history | silence | ring-test |
// ring-settings VOLUME [ID] | playback | quit. End of input closes the command channel. With
// --signalling-session calls run through a signalling-only session; otherwise through the
// real call session, with the audio devices named by --microphone and --speaker (audio
// server names; the server's defaults when left out). With --ring-output (a sink name, or
// "default") the seat runs the ringer on its view as the calling window does: answer and
// decline silence it first, silence does only that. With --playback-counters each real call
// that had audio ends with one more line, {"playback":{"underruns":N,"skipped_samples":M,
// "dry_runs":D,"settles":S,"queued_samples":Q}}, the call audio's playback counters for benchmarks; the
// command playback prints the same line at any time.
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/ringtone.h"
#include "audio/voice_audio_call.h"
#include "calling/voice_call.h"
#include "calling/voice_call_session.h"
#include "calling/voice_call_worker.h"
#include "platform/channel.h"
#include "platform/runtime.h"
#include "platform/task.h"
#include "signalling_session.h"

namespace {

using nlohmann::json;

json to_json(const voice_call::View& v) {
    json entries = json::array();
    for (const auto& entry : v.history.entries)
        entries.push_back({{"id", entry.id}, {"caller", entry.caller}, {"created", entry.created}});
    return {
        {"status", v.status},
        {"detail", v.detail},
        {"call_id", v.call_id},
        {"ring_error", v.ring_error},
        {"history",
         {{"entries", entries},
          {"notice", v.history.notice},
          {"truncated", v.history.truncated},
          {"loading", v.history.loading},
          {"clear_requested", v.history.clear_requested}}},
        {"call_seq", v.call_seq},
        {"call_ended", v.call_ended},
        {"muted", v.muted},
        {"incoming", v.incoming},
        {"busy", v.busy},
        {"signaling_up", v.signaling_up},
        {"mute_requested", v.mute_requested},
        {"calling_enabled", v.calling_enabled},
    };
}

// Views come from the printer thread, counters from the worker: one line at a time.
void print_line(const json& line) {
    static std::mutex output;
    std::lock_guard lock(output);
    // Outside text may not be UTF-8: replaced, never thrown.
    std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
}

void print(const voice_call::View& v) {
    print_line(to_json(v));
}

// The counters of the call audio the last real call opened. They outlive the audio, so after
// the call they hold what the whole call did.
class PlaybackWatch {
  public:
    void watch(std::shared_ptr<const voice_audio::PlaybackCounters> counters) {
        std::lock_guard lock(mutex_);
        counters_ = std::move(counters);
    }
    void print() {
        std::lock_guard lock(mutex_);
        if (!counters_) return;
        print_line({{"playback",
                     {{"underruns", counters_->underruns.load()},
                      {"skipped_samples", counters_->skipped_samples.load()},
                      {"dry_runs", counters_->dry_runs.load()},
                      {"settles", counters_->settles.load()},
                      {"queued_samples", counters_->queued_samples.load()}}}});
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<const voice_audio::PlaybackCounters> counters_;
};

// The real call session, watched, with the counters printed once the call is over.
voice_call::Handover::Session counted_session(std::shared_ptr<PlaybackWatch> watch) {
    return [watch](const voice_audio::Selection& selection, std::optional<nlohmann::json> incoming,
                   std::shared_ptr<const voice_identity::Identity> identity, voice_call::Receiver& commands,
                   std::shared_ptr<voice_call::SharedView> view, std::string peer, std::stop_token stop) {
        auto outside = voice_call::standard_session_outside();
        outside.open_audio = [watch, open = outside.open_audio](
                                 const voice_audio::Selection& chosen,
                                 std::shared_ptr<call_privacy::Control> control) {
            auto audio = open(chosen, std::move(control));
            if (audio) watch->watch(audio->counters);
            return audio;
        };
        auto ended = voice_call::session(selection, std::move(incoming), std::move(identity), commands,
                                         std::move(view), std::move(peer), std::move(stop), outside);
        watch->print();
        return ended;
    };
}

struct Update {
    std::uint64_t version = 0;
    voice_call::View view;
};

// Hands the printer only the updates that change what it prints. Much of what updates the
// view leaves it as it was (the missed-calls task looks at it every 200 ms, each poll of a
// call shows the same status again); passing those on would wake the printer for nothing.
// Runs on the updating threads, outside the view's lock.
class Changes {
  public:
    Changes(channel::Sender<Update> printer, voice_call::View shown)
        : printer_(std::move(printer)), last_(std::move(shown)) {}

    void offer(std::uint64_t version, const voice_call::View& view) {
        {
            std::lock_guard lock(mutex_);
            if (version <= version_) return;
            version_ = version;
            if (view == last_) return;
            last_ = view;
        }
        (void)printer_.try_send({version, view});
    }

  private:
    channel::Sender<Update> printer_;
    std::mutex mutex_;
    std::uint64_t version_ = 0;
    voice_call::View last_;
};

// Prints the changes in the order they were made. Two updating threads can hand theirs on
// in the other order; the older one is then left out, as a later view replaced it.
void print_changes(channel::Receiver<Update> updates) {
    task::name_this_thread("printer");
    std::uint64_t last_version = 0;
    for (;;) {
        // Only the observer's release ends the wait; the long limit only bounds it.
        auto update = updates.recv_for(std::chrono::hours(1));
        if (!update) {
            if (update.error() == channel::RecvError::closed) return;
            continue;
        }
        if (update->version <= last_version) continue;
        last_version = update->version;
        print(update->view);
    }
}

struct Options {
    bool signalling = false;
    bool playback_counters = false;
    voice_audio::Selection selection;
    std::optional<ringtone::Settings> ring;
};

std::optional<voice_audio::Endpoint> ring_output(const std::string& id) {
    if (id == "default") return std::nullopt;
    return voice_audio::Endpoint{id, id};
}

Options options_of(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--signalling-session") {
            options.signalling = true;
        } else if (argument == "--playback-counters") {
            options.playback_counters = true;
        } else if ((argument == "--microphone" || argument == "--speaker") && i + 1 < argc) {
            auto& endpoint = argument == "--microphone" ? options.selection.input : options.selection.output;
            endpoint = {argv[i + 1], argv[i + 1]};
            ++i;
        } else if (argument == "--ring-output" && i + 1 < argc) {
            if (!options.ring) options.ring.emplace();
            options.ring->output = ring_output(argv[++i]);
        } else if (argument == "--ring-volume" && i + 1 < argc) {
            if (!options.ring) options.ring.emplace();
            options.ring->volume = static_cast<std::uint8_t>(std::stoi(argv[++i]));
        } else {
            std::cerr << "unknown argument: " << argument << '\n';
        }
    }
    return options;
}

// What the calling window does around each command: the pending statuses it shows and
// the view fields it owns.
bool act(const std::string& line, voice_call::Sender& commands, voice_call::SharedView& view,
         const voice_audio::Selection& devices, ringtone::Ringer* ringer, PlaybackWatch* playback) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word.empty()) return true;
    const bool stops_ring = word == "answer" || word == "decline" || word == "silence";
    if (stops_ring && ringer) ringer->silence(view.copy().call_id);
    if (word == "call") {
        std::string peer;
        words >> peer;
        voice_call::show(view, voice_call::status::preparing_call, true, false, peer);
        (void)commands.try_send(voice_call::Call{peer, devices});
    } else if (word == "answer") {
        view.update([](voice_call::View& v) {
            v.status = voice_call::status::answering;
            v.busy = true;
            v.incoming = false;
        });
        (void)commands.try_send(voice_call::Answer{devices});
    } else if (word == "decline") {
        (void)commands.try_send(voice_call::Decline{});
    } else if (word == "hangup") {
        (void)commands.try_send(voice_call::HangUp{});
    } else if (word == "hangup-if-current") {
        std::uint64_t call_seq = 0;
        words >> call_seq;
        (void)commands.try_send(voice_call::HangUpIfCurrent{call_seq});
    } else if (word == "mute") {
        const bool muted =
            view.update([](voice_call::View& v) { return v.mute_requested = !v.mute_requested; });
        (void)commands.try_send(voice_call::SetMuted{muted});
    } else if (word == "test-microphone") {
        (void)commands.try_send(voice_call::TestMicrophone{devices});
    } else if (word == "test-playback") {
        (void)commands.try_send(voice_call::TestPlayback{devices});
    } else if (word == "clear-history") {
        view.update([](voice_call::View& v) { v.history.clear_requested = true; });
    } else if (word == "silence") {
        // Only the ringer, above: the call keeps waiting for Answer or Decline.
    } else if (word == "ring-test") {
        if (ringer) ringer->test();
    } else if (word == "ring-settings") {
        int volume = 0;
        std::string id = "default";
        words >> volume >> id;
        if (ringer) ringer->settings({ring_output(id), static_cast<std::uint8_t>(volume)});
    } else if (word == "playback") {
        if (playback) playback->print();
    } else if (word == "quit") {
        (void)commands.try_send(voice_call::Quit{});
        return false;
    } else {
        std::cerr << "unknown command: " << word << '\n';
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = options_of(argc, argv);
    if (auto built = runtime::build(); !built) {
        std::cerr << "Error: " << built.error().diagnostic() << '\n';
        return 1;
    }
    auto view = voice_call::make_view();
    const auto initial = view->copy();
    print(initial);
    auto [update_sender, update_receiver] = channel::unbounded<Update>();
    view->observe([changes = std::make_shared<Changes>(std::move(update_sender), initial)](
                      std::uint64_t version, const voice_call::View& v) { changes->offer(version, v); });
    std::jthread printer(print_changes, std::move(update_receiver));

    auto [sender, receiver] = voice_call::commands();
    auto outside = voice_call::standard_outside();
    auto playback = options.playback_counters ? std::make_shared<PlaybackWatch>() : nullptr;
    if (options.signalling)
        outside.handover.session = headless_seat::signalling_session();
    else if (options.playback_counters)
        outside.handover.session = counted_session(playback);
    std::jthread worker([receiver = std::move(receiver), view, outside](std::stop_token stop) mutable {
        task::name_this_thread("worker");
        const auto ended = voice_call::worker(stop, std::move(receiver), view, outside);
        if (!ended)
            voice_call::show(*view, std::string(voice_call::status::failed_prefix) + ended.error().text(),
                             false, false, "");
    });

    std::optional<ringtone::Ringer> ringer;
    if (options.ring) ringer.emplace(ringtone::Ringer::start(view, *options.ring));

    std::string line;
    while (std::getline(std::cin, line))
        if (!act(line, sender, *view, options.selection, ringer ? &*ringer : nullptr, playback.get())) break;
    sender.reset();
    worker.join();
    ringer.reset();
    // Dropping the observer drops the last update sender: the printer drains and ends.
    view->observe({});
    printer.join();
    return 0;
}
