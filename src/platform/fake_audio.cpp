/*
 * Keeps device state in one Server and hands out backends, endpoints and streams that all work on
 * it under its mutex. A connector makes a backend, the backend looks up an endpoint, and the
 * endpoint records the request before it opens a stream. Capture streams drain the queue filled by
 * feed, while render streams append to the device's byte record and derive their playback position
 * from the clock and the frames written. Streams find their device by id on each access to its
 * state, so a removal or an injected failure shows up at the next such call.
 */
#include "platform/fake_audio.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

namespace fake_audio {

namespace {

using audio_device::Direction;
using Clock = std::chrono::steady_clock;

// Frames a render device has played by now; past the frames written when it ran dry.
std::uint64_t played_now(const Server::DeviceState& d, std::uint32_t rate) {
    // The caller must hold the server's mutex. With played_base 1000, a rate of 48000 and half a
    // second since played_from, the result is 1000 + 24000 = 25000. A device that is not running
    // reports played_base alone.
    std::uint64_t played = d.played_base;
    if (d.running)
        played += static_cast<std::uint64_t>(
            std::chrono::duration<double>(Clock::now() - d.played_from).count() * rate);
    return played;
}

std::unexpected<error::Error> gone() {
    return error::fail("No such entity (5)");
}

// Holds shared ownership of the server and an id, not a pointer into the map, so a stream that
// outlives its device gets an error and no dangling reference.
class FakeStream {
  public:
    FakeStream(std::shared_ptr<Server> server, std::string id)
        : server_(std::move(server)), id_(std::move(id)) {}

  protected:
    // The device's state with the server locked, or its failure text.
    template <typename F>
    auto with_device(F body) -> decltype(body(std::declval<Server::DeviceState&>())) {
        // The body runs with this lock held. The mutex is not recursive, so a body must not call
        // the Server methods, which take the same lock.
        std::lock_guard lock(server_->mutex);
        auto found = server_->devices.find(id_);
        if (found == server_->devices.end()) return gone();
        if (found->second.failure) return error::fail(*found->second.failure);
        return body(found->second);
    }

    std::shared_ptr<Server> server_;
    std::string id_;
};

class FakeCapture final : public audio_device::CaptureStream, FakeStream {
  public:
    using FakeStream::FakeStream;

    error::Result<std::uint32_t> next_packet_size() override {
        return with_device([](Server::DeviceState& d) -> error::Result<std::uint32_t> {
            return d.packets.empty() ? 0 : d.packets.front().frames;
        });
    }

    error::Result<audio_device::Packet> get_buffer() override {
        return with_device([this](Server::DeviceState& d) -> error::Result<audio_device::Packet> {
            if (d.packets.empty()) return audio_device::Packet{};
            // The packet is copied and stays queued until release_buffer, so wait_consumed still
            // counts it and a second call without a release returns it again. The returned pointer
            // refers to held_, which keeps the bytes alive outside the lock until the next
            // get_buffer that finds a packet overwrites them.
            held_ = d.packets.front();
            return audio_device::Packet{held_.bytes.empty() ? nullptr : held_.bytes.data(), held_.frames,
                                        held_.silent, held_.bytes.size()};
        });
    }

    // Releases one whole packet whatever frame count is passed, and does nothing on an empty
    // queue.
    error::Status release_buffer(std::uint32_t) override {
        auto done = with_device([](Server::DeviceState& d) -> error::Status {
            if (!d.packets.empty()) d.packets.pop_front();
            return {};
        });
        // with_device has dropped the lock by now, so a thread in wait_consumed can take it as
        // soon as it wakes and check the queue again.
        server_->changed.notify_all();
        return done;
    }

    error::Status start() override { return set_running(true); }
    error::Status stop() override { return set_running(false); }

  private:
    // The flag feeds Server::running. It does not gate the queue, so fed packets can be read
    // before start.
    error::Status set_running(bool running) {
        return with_device([running](Server::DeviceState& d) -> error::Status {
            d.running = running;
            return {};
        });
    }

    FedPacket held_;
};

class FakeRender final : public audio_device::RenderStream, FakeStream {
  public:
    FakeRender(std::shared_ptr<Server> server, std::string id, std::uint32_t buffer_frames,
               std::uint32_t block, std::uint32_t rate)
        : FakeStream(std::move(server), std::move(id)),
          buffer_frames_(buffer_frames),
          block_(block),
          rate_(rate) {}

    std::uint32_t buffer_size() const override { return buffer_frames_; }

    error::Result<std::uint32_t> current_padding() override {
        std::chrono::milliseconds stall{0};
        {
            // Exchanging the stall for zero under the lock makes it delay a single query. The
            // sleep comes after the lock is released, since otherwise other threads using the
            // server would be held up as well.
            std::lock_guard lock(server_->mutex);
            if (auto found = server_->devices.find(id_); found != server_->devices.end())
                stall = std::exchange(found->second.stall, std::chrono::milliseconds{0});
        }
        if (stall.count() > 0) std::this_thread::sleep_for(stall);
        return with_device([this](Server::DeviceState& d) -> error::Result<std::uint32_t> {
            std::uint64_t played = played_now(d, rate_);
            // The device has run dry, so the clock is moved to the end of what was written. If
            // 4800 frames at 48000 are queried after 0.3 s, played is 14400; without the reset,
            // the next 9600 frames written would count as played the moment they arrived.
            if (played >= d.written_frames) {
                d.played_base = d.written_frames;
                d.played_from = Clock::now();
                return 0;
            }
            // Nothing else limits how much is written, so the padding is capped here: 10000
            // written and 2000 played leave 8000, reported as 4800 for a buffer of 4800 frames.
            return static_cast<std::uint32_t>(
                std::min<std::uint64_t>(d.written_frames - played, buffer_frames_));
        });
    }

    error::Result<std::span<std::byte>> get_buffer(std::uint32_t frames) override {
        // The span points into pending_ and is valid until the next get_buffer, which may
        // reallocate it. No lock is needed because the bytes reach the device only in
        // release_buffer.
        pending_.assign(std::size_t{frames} * block_, std::byte{0});
        return std::span<std::byte>(pending_);
    }

    error::Status release_buffer(std::uint32_t frames, bool silent) override {
        return with_device([&](Server::DeviceState& d) -> error::Status {
            // A release may cover less than was requested: with 480 frames requested at 4 bytes
            // each and 240 released, the first 960 of 1920 bytes are kept.
            std::size_t bytes = std::min(pending_.size(), std::size_t{frames} * block_);
            // Silence overrides whatever the caller wrote, so the record holds zeros for these
            // frames and its length still advances.
            if (silent) std::fill(pending_.begin(), pending_.end(), std::byte{0});
            d.rendered.insert(d.rendered.end(), pending_.begin(),
                              pending_.begin() + static_cast<long>(bytes));
            d.written_frames += frames;
            return {};
        });
    }

    error::Status start() override {
        return with_device([](Server::DeviceState& d) -> error::Status {
            d.running = true;
            // Playback is timed from here, so the time before the start does not count as played.
            d.played_from = Clock::now();
            return {};
        });
    }
    error::Status stop() override {
        return with_device([](Server::DeviceState& d) -> error::Status {
            d.running = false;
            return {};
        });
    }
    error::Status reset() override { return {}; }

  private:
    std::uint32_t buffer_frames_;
    std::uint32_t block_;
    std::uint32_t rate_;
    std::vector<std::byte> pending_;
};

// Carries a copy of the device made at lookup, which answers id and mix_format without a lock.
// Only active reads the live state, so it follows a port change or a removal, and a removed device
// counts as inactive rather than as an error.
class FakeEndpoint final : public audio_device::Endpoint {
  public:
    FakeEndpoint(std::shared_ptr<Server> server, Direction direction, Device device)
        : server_(std::move(server)), direction_(direction), device_(std::move(device)) {}

    Direction direction() const override { return direction_; }
    error::Result<std::string> id() const override { return device_.id; }
    error::Result<bool> active() const override {
        std::lock_guard lock(server_->mutex);
        auto found = server_->devices.find(device_.id);
        return found != server_->devices.end() &&
               audio_device::counts_as_active(found->second.device.active, found->second.device.port);
    }
    error::Result<audio_device::WaveFormat> mix_format() const override { return device_.format; }

    error::Result<std::unique_ptr<audio_device::CaptureStream>> open_capture(
        const audio_device::StreamRequest& request) override {
        if (auto noted = note(request); !noted) return std::unexpected(noted.error());
        return std::make_unique<FakeCapture>(server_, device_.id);
    }

    error::Result<std::unique_ptr<audio_device::RenderStream>> open_render(
        const audio_device::StreamRequest& request) override {
        if (auto noted = note(request); !noted) return std::unexpected(noted.error());
        auto rate = request.format.samples_per_sec;
        // The product is widened to 64 bits before the division: 48000 times 100000 is 4.8
        // billion, too large for 32 bits, and gives 4800 frames. A fraction of a frame is dropped.
        auto frames = static_cast<std::uint32_t>(std::uint64_t{rate} * request.buffer.count() / 1'000'000);
        return std::make_unique<FakeRender>(server_, device_.id, frames, request.format.block_align, rate);
    }

  private:
    // Both open calls pass through here first, so a missing or failing device yields no stream.
    // The stored request replaces the previous one and later supplies the sample rate for
    // playing_at.
    error::Status note(const audio_device::StreamRequest& request) {
        std::lock_guard lock(server_->mutex);
        auto found = server_->devices.find(device_.id);
        if (found == server_->devices.end()) return gone();
        if (found->second.failure) return error::fail(*found->second.failure);
        found->second.request = request;
        return {};
    }

    std::shared_ptr<Server> server_;
    Direction direction_;
    Device device_;
};

class FakeBackend final : public audio_device::Backend {
  public:
    explicit FakeBackend(std::shared_ptr<Server> server) : server_(std::move(server)) {}

    error::Result<std::vector<audio_device::EndpointInfo>> list(Direction direction) override {
        std::lock_guard lock(server_->mutex);
        std::vector<audio_device::EndpointInfo> found;
        // Walks order and not the map, which is sorted by id, so endpoints are listed as they were
        // added.
        for (const auto& id : server_->order) {
            auto at = server_->devices.find(id);
            if (at != server_->devices.end() && at->second.direction == direction &&
                audio_device::counts_as_active(at->second.device.active, at->second.device.port))
                found.push_back({at->second.device.id, at->second.device.name});
        }
        return found;
    }

    error::Result<std::unique_ptr<audio_device::Endpoint>> default_endpoint(Direction direction) override {
        std::string id;
        {
            // The lock ends with this block because endpoint takes the same mutex; holding it
            // across the call would deadlock.
            std::lock_guard lock(server_->mutex);
            id = direction == Direction::capture ? server_->default_capture : server_->default_render;
        }
        return endpoint(direction, id);
    }

    error::Result<std::unique_ptr<audio_device::Endpoint>> endpoint(Direction direction,
                                                                    const std::string& id) override {
        std::lock_guard lock(server_->mutex);
        auto found = server_->devices.find(id);
        // A device that exists but has the other direction gets the same error as an unknown id.
        if (found == server_->devices.end() || found->second.direction != direction) return gone();
        return std::make_unique<FakeEndpoint>(server_, direction, found->second.device);
    }

  private:
    std::shared_ptr<Server> server_;
};

}  // namespace

void Server::add(Direction direction, Device device) {
    std::lock_guard lock(mutex);
    std::string id = device.id;
    // Adding a known id keeps its place in the order, but its state is replaced whole: queued
    // packets, rendered bytes and an injected failure are gone.
    if (!devices.contains(id)) order.push_back(id);
    DeviceState state;
    state.device = std::move(device);
    state.direction = direction;
    devices[id] = std::move(state);
}

void Server::remove(const std::string& id) {
    {
        std::lock_guard lock(mutex);
        devices.erase(id);
        std::erase(order, id);
    }
    // wait_consumed treats a missing device as drained, so its waiters must be woken on removal
    // too.
    changed.notify_all();
}

void Server::set_port(const std::string& id, audio_device::Port port) {
    std::lock_guard lock(mutex);
    if (auto found = devices.find(id); found != devices.end()) found->second.device.port = port;
}

void Server::set_default(Direction direction, const std::string& id) {
    std::lock_guard lock(mutex);
    (direction == Direction::capture ? default_capture : default_render) = id;
}

void Server::fail(const std::string& id, std::string text) {
    std::lock_guard lock(mutex);
    if (auto found = devices.find(id); found != devices.end()) found->second.failure = std::move(text);
}

void Server::feed(const std::string& id, FedPacket packet) {
    std::lock_guard lock(mutex);
    // A packet for an unknown id is dropped. Nobody is notified, as a new packet cannot end a wait
    // for an empty queue.
    if (auto found = devices.find(id); found != devices.end())
        found->second.packets.push_back(std::move(packet));
}

bool Server::wait_consumed(const std::string& id, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    // The result is the condition's final value, so false means that packets were still queued
    // when the timeout ran out.
    return changed.wait_for(lock, timeout, [&] {
        auto found = devices.find(id);
        return found == devices.end() || found->second.packets.empty();
    });
}

std::vector<std::byte> Server::rendered(const std::string& id) {
    std::lock_guard lock(mutex);
    auto found = devices.find(id);
    return found == devices.end() ? std::vector<std::byte>{} : found->second.rendered;
}

std::vector<std::byte> Server::take_rendered(const std::string& id) {
    std::lock_guard lock(mutex);
    auto found = devices.find(id);
    // Only the bytes are moved out. written_frames stays, so playing_at keeps counting from the
    // first frame the device was given.
    return found == devices.end() ? std::vector<std::byte>{} : std::exchange(found->second.rendered, {});
}

std::uint64_t Server::playing_at(const std::string& id) {
    std::lock_guard lock(mutex);
    auto found = devices.find(id);
    if (found == devices.end() || !found->second.request) return 0;
    const auto& d = found->second;
    // played_now runs on past the end once the device is dry, so the position is capped at the
    // frames written.
    return std::min(played_now(d, d.request->format.samples_per_sec), d.written_frames);
}

void Server::stall(const std::string& id, std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex);
    if (auto found = devices.find(id); found != devices.end()) found->second.stall = duration;
}

std::optional<audio_device::StreamRequest> Server::opened(const std::string& id) {
    std::lock_guard lock(mutex);
    auto found = devices.find(id);
    return found == devices.end() ? std::nullopt : found->second.request;
}

bool Server::running(const std::string& id) {
    std::lock_guard lock(mutex);
    auto found = devices.find(id);
    return found != devices.end() && found->second.running;
}

audio_device::Connect Server::connector() {
    // The closure shares ownership, so the server lives as long as a connector or anything opened
    // through it. This needs a server already held by a shared_ptr, which make ensures.
    return [self = shared_from_this()](
               std::stop_token) -> error::Result<std::unique_ptr<audio_device::Backend>> {
        return std::make_unique<FakeBackend>(self);
    };
}

}  // namespace fake_audio
