// An audio server in memory with the audio_device interface, for tests: devices are added
// by hand, capture packets are fed by the test, render streams play at their rate on the
// steady clock and keep every byte written, and a device can fail on purpose.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_device.h"

namespace fake_audio {

struct Device {
    std::string id;
    std::string name;
    audio_device::WaveFormat format;
    bool active = true;
    audio_device::Port port = audio_device::Port::none;  // the active port, if any
};

struct FedPacket {
    std::vector<std::byte> bytes;
    std::uint32_t frames = 0;
    bool silent = false;
};

class Server : public std::enable_shared_from_this<Server> {
  public:
    static std::shared_ptr<Server> make() { return std::shared_ptr<Server>(new Server()); }

    void add(audio_device::Direction direction, Device device);
    void remove(const std::string& id);
    // Something is plugged into or pulled out of the device's active port.
    void set_port(const std::string& id, audio_device::Port port);
    void set_default(audio_device::Direction direction, const std::string& id);
    // Every later stream call on the device fails with `text`.
    void fail(const std::string& id, std::string text);

    void feed(const std::string& id, FedPacket packet);
    // Waits (at most `timeout`) until every packet fed to the device has been released.
    bool wait_consumed(const std::string& id, std::chrono::milliseconds timeout);
    std::vector<std::byte> rendered(const std::string& id);
    // Moves out what the device has rendered since the last take: a consumer that runs for
    // hours keeps the device's memory bounded this way.
    std::vector<std::byte> take_rendered(const std::string& id);
    // The frame of rendered(id) the device plays now (the count played so far).
    std::uint64_t playing_at(const std::string& id);
    // The next render padding query on the device returns only after `duration`: the thread
    // that asked is as late as a descheduled audio thread would be.
    void stall(const std::string& id, std::chrono::milliseconds duration);
    // The last format and request a stream of the device was opened with.
    std::optional<audio_device::StreamRequest> opened(const std::string& id);
    bool running(const std::string& id);

    audio_device::Connect connector();

    struct DeviceState {
        Device device;
        audio_device::Direction direction;
        std::optional<std::string> failure;
        std::deque<FedPacket> packets;
        std::vector<std::byte> rendered;
        std::optional<audio_device::StreamRequest> request;
        bool running = false;
        std::uint64_t written_frames = 0;
        std::chrono::steady_clock::time_point played_from{};
        std::uint64_t played_base = 0;
        std::chrono::milliseconds stall{0};
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, DeviceState> devices;  // under `mutex`
    std::vector<std::string> order;              // ids in the order added
    std::string default_capture;
    std::string default_render;

  private:
    Server() = default;
};

}  // namespace fake_audio
