#include "calling/voice_call_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "audio/voice_audio_call.h"
#include "calling/call_privacy.h"
#include "calling/voice_call_diagnostics.h"
#include "calling/voice_call_events.h"
#include "calling/voice_call_media.h"
#include "calling/voice_call_signalling.h"
#include "entry/call_media.h"
#include "platform/core_share.h"
#include "platform/task.h"
#include "platform/wake.h"
#include "platform/webrtc_peer.h"

namespace voice_call {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds gathering_limit{15};
constexpr std::chrono::milliseconds poll_interval{600};
constexpr std::chrono::seconds signalling_loss_limit{12};
constexpr std::chrono::seconds connect_deadline{65};
constexpr std::chrono::milliseconds track_wait{1};
constexpr std::chrono::milliseconds close_limit{2000};
// What a stopped body returns; the supervisor has already decided the outcome and drops it.
constexpr std::string_view body_stopped = "Call stopped";

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Everything that outlives the call body. The body thread writes `connection`, `call_id`
// and `exit_kind` while it runs; the supervisor reads them only after the body was joined.
struct CallState {
    const SessionOutside& outside;
    voice_audio::Selection selection;
    std::optional<nlohmann::json> incoming;
    std::shared_ptr<const voice_identity::Identity> identity;
    std::shared_ptr<SharedView> view;
    std::string peer;
    Poster post{*identity, outside.request};
    std::uint64_t number = 0;
    std::shared_ptr<call_privacy::Control> control = std::make_shared<call_privacy::Control>(0);
    CallEvents events = make_call_events();
    // Hears of everything the call loop looks at apart from its timers: the error channel,
    // the audio's end, the connection state and the remote track.
    std::shared_ptr<wake::Signal> changes = std::make_shared<wake::Signal>();
    webrtc_peer::Configuration configuration{};
    std::shared_ptr<webrtc_peer::LocalTrack> track{};
    std::unique_ptr<webrtc_peer::Connection> connection{};
    std::optional<std::string> call_id{};
    std::string_view exit_kind = exit_kind::local_error;
    // Set before the service's outcome is shown as idle: from then on the window may send
    // the next call's command, which belongs to the worker, not to this call.
    std::atomic<bool> ended_by_service{false};

    bool caller() const { return !incoming.has_value(); }
    Clock::time_point now() const { return outside.now(); }
    void show(std::string_view status, bool busy) const {
        voice_call::show(*view, status, busy, false, peer);
    }
};

// The call audio opening on a thread of its own. The call loop waits for it, but a hang-up
// never does: once the call has given up on it, the audio it produces is released as it
// arrives, on the opening's own thread.
class AudioOpening {
  public:
    using Opened = error::Result<voice_audio::Audio>;

    AudioOpening(SessionOutside::OpenAudio open, voice_audio::Selection selection,
                 std::shared_ptr<call_privacy::Control> control)
        : slot_(std::make_shared<Slot>()) {
        task::run_unjoined([slot = slot_, open = std::move(open), selection = std::move(selection),
                            control = std::move(control)] {
            task::name_this_thread("session");
            std::optional<Opened> opened(open(selection, control));
            {
                std::lock_guard lock(slot->mutex);
                if (!slot->abandoned) take(slot->result, opened);
            }
            slot->wake.notify_all();
        });
    }
    AudioOpening(const AudioOpening&) = delete;
    AudioOpening& operator=(const AudioOpening&) = delete;
    ~AudioOpening() {
        std::optional<Opened> unused;
        {
            std::lock_guard lock(slot_->mutex);
            slot_->abandoned = true;
            take(unused, slot_->result);
        }
    }

    // The outcome, or nothing when `stop` was requested first.
    std::optional<Opened> wait(std::stop_token stop) {
        std::unique_lock lock(slot_->mutex);
        if (!slot_->wake.wait(lock, stop, [&] { return slot_->result.has_value(); })) return std::nullopt;
        std::optional<Opened> taken = std::move(slot_->result);
        slot_->result.reset();
        slot_->abandoned = true;
        return taken;
    }

  private:
    // Audio can be moved but not assigned, so a result changes hands by construction.
    static void take(std::optional<Opened>& to, std::optional<Opened>& from) {
        if (from) to.emplace(std::move(*from));
        from.reset();
    }

    struct Slot {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::optional<Opened> result;
        bool abandoned = false;
    };
    std::shared_ptr<Slot> slot_;
};

// The body's media state. Members are released in reverse order, which is the order the
// tear-down needs: the error channel, then the counters file (the tasks still hold the
// counts until they are aborted), then the tasks, then the audio thread.
struct Media {
    Media(std::string call_id, ErrorSender sender, channel::Receiver<std::string> receiver)
        : counts(std::make_shared<SharedCounts>()),
          diagnostic(std::move(call_id), counts),
          error_sender(std::move(sender)),
          errors(std::move(receiver)) {}

    // Released last of all: an opening still running is given up, not waited for.
    std::optional<AudioOpening> opening;
    // Released once the audio and the tasks are gone, so the threads it gives back are few.
    std::optional<core_share::Share> share;
    std::optional<voice_audio::Audio> audio;
    Tasks tasks;
    std::shared_ptr<SharedCounts> counts;
    Diagnostic diagnostic;
    ErrorSender error_sender;
    channel::Receiver<std::string> errors;
};

std::unexpected<error::Error> failure(std::string_view text) {
    return error::fail(std::string(text));
}

nlohmann::json description_json(const webrtc_peer::Description& description) {
    return {{"sdp", description.sdp}, {"type", description.type}};
}

// The reader of the offer and answer texts has already checked both members are strings.
webrtc_peer::Description description_of(const nlohmann::json& value) {
    return {value.at("type").get<std::string>(), value.at("sdp").get<std::string>()};
}

// The offer (caller) or the answer to the record's offer (callee), as the local description.
error::Status negotiate(CallState& call, std::stop_token stop) {
    webrtc_peer::Connection& connection = *call.connection;
    if (call.caller()) {
        auto offer = connection.create_offer(stop);
        if (!offer) return std::unexpected(offer.error());
        return connection.set_local_description(*offer, stop);
    }
    auto offer = offer_of(*call.incoming);
    if (!offer) return std::unexpected(offer.error());
    if (auto applied = connection.set_remote_description(description_of(*offer), stop); !applied)
        return applied;
    auto answer = connection.create_answer(stop);
    if (!answer) return std::unexpected(answer.error());
    return connection.set_local_description(*answer, stop);
}

error::Status wait_for_gathering(CallState& call, std::stop_token stop) {
    auto done = call.events.gathering_done.recv_for(gathering_limit, stop);
    if (done) return {};
    switch (done.error()) {
        case channel::RecvError::timeout:
            return failure(reason::gathering_timed_out);
        case channel::RecvError::stopped:
            return failure(body_stopped);
        default:
            return failure(reason::gathering_stopped);
    }
}

// Builds the peer, negotiates, gathers and posts the offer or the answer.
error::Status set_up(CallState& call, std::stop_token stop) {
    auto connection = call.outside.connect(call.configuration, call.events.handler);
    if (!connection) return std::unexpected(connection.error());
    call.connection = std::move(*connection);
    if (auto added = call.connection->add_track(call.track); !added) return added;
    if (auto negotiated = negotiate(call, stop); !negotiated) return negotiated;
    if (auto gathered = wait_for_gathering(call, stop); !gathered) return gathered;

    auto local = call.connection->local_description();
    if (!local) return failure(reason::local_description_missing);
    if (call.caller()) {
        auto id = place_call(call.post, description_json(*local), call.peer, stop);
        if (!id) return std::unexpected(id.error());
        call.call_id = *id;
        call.show(status::ringing, true);
        return {};
    }
    nlohmann::json id = call.call_id ? nlohmann::json(*call.call_id) : nlohmann::json(nullptr);
    return answer_call(call.post, description_json(*local), id, stop);
}

bool disconnected(webrtc_peer::ConnectionState state) {
    using S = webrtc_peer::ConnectionState;
    return state == S::disconnected || state == S::failed || state == S::closed;
}

// The body's progress between passes of the call loop.
struct Progress {
    explicit Progress(Clock::time_point now)
        : last_poll(now - std::chrono::seconds(1)),
          last_good_poll(now),
          deadline_start(now),
          audio_opened(now) {}

    bool answered = false;
    bool connected_posted = false;
    bool receiver_started = false;
    Clock::time_point last_poll;
    Clock::time_point last_good_poll;
    Clock::time_point deadline_start;
    Clock::time_point audio_opened;
};

error::Status open_audio(CallState& call, Media& media, std::stop_token stop) {
    if (!media.opening) media.opening.emplace(call.outside.open_audio, call.selection, call.control);
    auto opened = media.opening->wait(stop);
    if (!opened) return failure(body_stopped);
    if (!*opened) return std::unexpected(opened->error());
    media.audio.emplace(std::move(**opened));
    // The audio sets its error slot before its frame channel closes, so the channel's close
    // is the moment to look at the slot.
    media.audio->frames.watch(call.changes, channel::Watch::close_only);
    media.tasks.add(start_sender(media.error_sender, std::move(media.audio->frames), call.control,
                                 media.counts, call.track));
    // Each packet is handed from thread to thread; on one core each hand-over wakes a core
    // that is already awake. The call goes on as well without it.
    if (auto shared = core_share::Share::start(); shared) media.share.emplace(std::move(*shared));
    return {};
}

void start_receiver_when_track_arrives(CallState& call, Media& media, Progress& progress,
                                       std::stop_token stop) {
    auto track = call.events.tracks.recv_for(track_wait, stop);
    if (!track) return;
    media.tasks.add(
        start_receiver(media.error_sender, media.audio->playback, media.counts, std::move(*track)));
    progress.receiver_started = true;
}

// The service ended the call: record what it said, show it and release the media.
void end_by_service(CallState& call, Media& media, const nlohmann::json& record) {
    call.exit_kind = exit_kind::server_terminal;
    std::string state = state_of(record);
    std::string reason = reason_of(record);
    write_call_result(*call.call_id, state, reason);
    call.ended_by_service = true;
    call.show(ended_text(state, reason), false);
    media.tasks.abort_all();
    media.audio.reset();
    write_diagnostic(*call.call_id, media.counts->snapshot());
}

// One record of this call while it is active. Returns an error that ends the call.
error::Status follow_active(CallState& call, Media& media, Progress& progress, const nlohmann::json& record,
                            std::stop_token stop) {
    if (!progress.answered) {
        auto answer = answer_of(record);
        if (!answer) return std::unexpected(answer.error());
        if (*answer) {
            if (auto applied = call.connection->set_remote_description(description_of(**answer), stop);
                !applied)
                return applied;
            progress.answered = true;
            progress.deadline_start = call.now();
            call.show(status::connecting, true);
        }
    }
    if (media.audio && !progress.connected_posted) {
        if (auto posted = report_connected(call.post, call.call_id.value_or(""), stop); !posted)
            return posted;
        progress.connected_posted = true;
    }
    if (state_of(record) == "connected") call.show(status::connected, true);
    return {};
}

enum class Pass { go_on, ended };

error::Result<Pass> poll_once(CallState& call, Media& media, Progress& progress, std::stop_token stop) {
    progress.last_poll = call.now();
    auto reply = poll(call.post, stop);
    if (!reply) {
        if (call.now() - progress.last_good_poll >= signalling_loss_limit)
            return error::fail(reply.error().prefixed(reason::signaling_disconnected_prefix));
        return Pass::go_on;
    }
    progress.last_good_poll = call.now();
    auto record = own_record(*reply, call.call_id.value_or(""));
    if (!record) return std::unexpected(record.error());
    if (!active(*record)) {
        end_by_service(call, media, *record);
        return Pass::ended;
    }
    if (auto followed = follow_active(call, media, progress, *record, stop); !followed)
        return std::unexpected(followed.error());
    return Pass::go_on;
}

// One pass of the call loop, in its fixed order.
error::Result<Pass> call_pass(CallState& call, Media& media, Progress& progress, std::stop_token stop) {
    if (auto text = media.errors.try_recv()) return failure(*text);
    if (media.audio)
        if (auto text = media.audio->error->get()) return failure(*text);
    auto state = call.events.connection_state->get();
    if (disconnected(state)) return failure(reason::peer_disconnected);
    if (state == webrtc_peer::ConnectionState::connected && !media.audio) {
        if (auto opened = open_audio(call, media, stop); !opened) return std::unexpected(opened.error());
        progress.audio_opened = call.now();
    }
    if (!progress.receiver_started && media.audio) {
        start_receiver_when_track_arrives(call, media, progress, stop);
        // A peer that dies before its first packet reaches us leaves no track and so no
        // receiver to notice the silence, and once the audio is open no deadline runs: the
        // receiver's own limit applies from the opening instead.
        if (!progress.receiver_started && call.now() - progress.audio_opened >= remote_silence_limit)
            return failure(std::string(speaker_receive_failed_prefix) + std::string(reason::no_remote_audio));
    }
    if (call.now() - progress.last_poll > poll_interval) {
        auto polled = poll_once(call, media, progress, stop);
        if (!polled || *polled == Pass::ended) return polled;
    }
    if (!media.audio && call.now() - progress.deadline_start > connect_deadline)
        return failure(reason::call_connection_timed_out);
    return Pass::go_on;
}

// The first instant, on the call's clock, at which a pass has something to do on time
// alone: the next poll, and the connect or remote-silence limit while one of them runs.
Clock::time_point next_timer(const Media& media, const Progress& progress) {
    // The poll and connect tests ask for more than their span, so they hold one tick later.
    constexpr Clock::duration tick{1};
    Clock::time_point at = progress.last_poll + poll_interval + tick;
    if (!media.audio) return std::min(at, progress.deadline_start + connect_deadline + tick);
    if (!progress.receiver_started) return std::min(at, progress.audio_opened + remote_silence_limit);
    return at;
}

// Sleeps between two passes until something the pass looks at changed since `seen`, its next
// timer is due or `stop` is requested.
void wait_for_change(const CallState& call, std::uint64_t seen, Clock::time_point timer,
                     std::stop_token stop) {
    if (call.outside.wait_until) return call.outside.wait_until(*call.changes, seen, timer, stop);
    (void)call.changes->wait_until(seen, Clock::now() + (timer - call.now()), stop);
}

error::Status body(CallState& call, std::stop_token stop) {
    call.events.connection_state->watch(call.changes);
    call.events.tracks.watch(call.changes);
    if (auto ready = set_up(call, stop); !ready) return ready;
    auto [error_sender, error_receiver] = channel::unbounded<std::string>();
    error_receiver.watch(call.changes);
    Media media(call.call_id.value_or(""), std::move(error_sender), std::move(error_receiver));
    Progress progress(call.now());
    progress.answered = !call.caller();
    while (!stop.stop_requested()) {
        // Read before the pass looks, so that a change during the pass ends the wait at once.
        const std::uint64_t seen = call.changes->count();
        auto pass = call_pass(call, media, progress, stop);
        if (!pass) return std::unexpected(pass.error());
        if (*pass == Pass::ended) return {};
        wait_for_change(call, seen, next_timer(media, progress), stop);
    }
    return {};
}

call_privacy::Action classify(const Command& command, std::uint64_t call_number) {
    using namespace call_privacy;
    return std::visit(Overloaded{
                          [](const voice_call::HangUp&) -> Action { return call_privacy::HangUp{}; },
                          [&](const HangUpIfCurrent& c) -> Action {
                              if (c.call_seq == call_number) return call_privacy::HangUp{};
                              return Ignore{};
                          },
                          [](const SetMuted& m) -> Action { return Mute{m.muted}; },
                          [](const voice_call::Quit&) -> Action { return call_privacy::Quit{}; },
                          [](const auto&) -> Action { return Ignore{}; },
                      },
                      command);
}

std::uint64_t begin_call(SharedView& view) {
    return view.update([](View& v) {
        ++v.call_seq;
        v.call_ended = false;
        return v.call_seq;
    });
}

void apply_mute_request(CallState& call) {
    bool requested = call.view->update([](View& v) { return v.mute_requested; });
    call.control->set_muted(requested);
    call.view->update([&](View& v) { v.muted = requested; });
}

// Watches the worker's command channel for as long as the call runs.
class WatchGuard {
  public:
    WatchGuard(Receiver& commands, std::shared_ptr<wake::Signal> changes) : commands_(commands) {
        commands_.watch(std::move(changes));
    }
    ~WatchGuard() { commands_.watch(nullptr); }
    WatchGuard(const WatchGuard&) = delete;
    WatchGuard& operator=(const WatchGuard&) = delete;

  private:
    Receiver& commands_;
};

struct Settled {
    std::string_view exit_kind;
    std::optional<error::Error> error;
    bool quit = false;
};

Settled settle(const CallState& call, const call_privacy::Outcome<error::Status>& outcome) {
    if (std::holds_alternative<call_privacy::HangUp>(outcome)) return {exit_kind::hangup_command, {}, false};
    if (std::holds_alternative<call_privacy::Quit>(outcome)) return {exit_kind::quit_command, {}, true};
    const auto& result = std::get<call_privacy::Finished<error::Status>>(outcome).result;
    if (result) return {call.exit_kind, {}, false};
    return {call.exit_kind, result.error(), false};
}

// What the supervisor does once the body is released and the stopped bit is set.
void tear_down(CallState& call, const Settled& settled) {
    VideoCallGuard::mark_ended(*call.view, call.number);
    if (call.call_id) {
        std::optional<std::string_view> text;
        if (settled.error) text = settled.error->text();
        write_call_exit(*call.call_id, settled.exit_kind, text,
                        connection_state_name(call.events.connection_state->get()));
    }
    if (call.connection) {
        call.connection->close(close_limit);
        call.connection.reset();
    }
    if (call.call_id) (void)hang_up(call.post, *call.call_id);
    // After the service's outcome, busy can only be the next command's pending status.
    if (!settled.error && settled.exit_kind != exit_kind::server_terminal) {
        bool busy = call.view->update([](View& v) { return v.busy; });
        if (busy) call.show(status::ended, false);
    }
}

}  // namespace

void VideoCallGuard::mark_ended(SharedView& view, std::uint64_t call_number) {
    view.update([&](View& v) {
        if (v.call_seq == call_number) v.call_ended = true;
    });
}

SessionOutside standard_session_outside() {
    return {
        missed_worker::standard_outside().request,
        [](const webrtc_peer::Configuration& configuration, std::shared_ptr<webrtc_peer::Handler> handler)
            -> error::Result<std::unique_ptr<webrtc_peer::Connection>> {
            auto peer = webrtc_peer::Peer::create(configuration, std::move(handler));
            if (!peer) return std::unexpected(peer.error());
            return std::unique_ptr<webrtc_peer::Connection>(std::move(*peer));
        },
        [](const voice_audio::Selection& selection, std::shared_ptr<call_privacy::Control> control) {
            return voice_audio::Audio::start_controlled(selection, std::move(control));
        },
        [](const voice_audio::Selection& selection) { return voice_audio::save(selection); },
        [] { return Clock::now(); },
        {},
    };
}

error::Result<bool> session(const voice_audio::Selection& selection, std::optional<nlohmann::json> incoming,
                            std::shared_ptr<const voice_identity::Identity> identity, Receiver& commands,
                            std::shared_ptr<SharedView> view, std::string peer, std::stop_token stop,
                            const SessionOutside& outside) {
    CallState call{outside, selection, std::move(incoming), std::move(identity), view, std::move(peer)};
    call.number = begin_call(*view);
    VideoCallGuard guard(view, call.number);
    apply_mute_request(call);
    call.show(status::connecting_secure, true);

    if (auto saved = outside.save_selection(selection); !saved) return std::unexpected(saved.error());
    auto engine = call_media::build_media_engine();
    if (!engine) return std::unexpected(engine.error());
    call.configuration = call_media::peer_configuration(*engine);
    call.track = call_media::make_track(*engine);
    if (call.incoming && call.incoming->is_object()) {
        auto id = call.incoming->find("id");
        if (id != call.incoming->end() && id->is_string()) call.call_id = id->get<std::string>();
    }

    // The supervisor sleeps until a command comes, the command channel closes or the worker
    // is stopped; the worker reads the channel again once the call is over.
    auto commands_changed = std::make_shared<wake::Signal>();
    WatchGuard watching(commands, commands_changed);
    std::stop_callback wake_on_stop(stop, [&commands_changed] { commands_changed->notify(); });
    auto outcome = call_privacy::supervise<error::Status>(
        *call.control, commands_changed, [&call](std::stop_token stop) { return body(call, stop); },
        [&] {
            // The worker is being stopped (its window is gone): the call ends as on Quit.
            if (stop.stop_requested()) return call_privacy::Action{call_privacy::Quit{}};
            // Nothing is left to hang up or mute; what comes now waits for the worker.
            if (call.ended_by_service) return call_privacy::Action{call_privacy::Idle{}};
            auto command = commands.try_recv();
            if (command) return classify(*command, call.number);
            if (command.error() == channel::RecvError::closed)
                return call_privacy::Action{call_privacy::Quit{}};
            return call_privacy::Action{call_privacy::Idle{}};
        },
        [&](bool muted) {
            view->update([&](View& v) {
                v.mute_requested = muted;
                v.muted = muted;
            });
        });

    Settled settled = settle(call, outcome);
    tear_down(call, settled);
    if (settled.error) return std::unexpected(*settled.error);
    return settled.quit;
}

}  // namespace voice_call
