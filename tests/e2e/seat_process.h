// One headless seat as a child process for whole-system tests: its own LOCALAPPDATA and
// protection key folder, commands written to its standard input, and its view lines read
// back as JSON.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/child_process.h"
#include "support/fixtures.h"

namespace seat_process {

using Predicate = std::function<bool(const nlohmann::json& view)>;

class Seat {
  public:
    // Starts the seat with the current environment plus `extra_env`; throws when it cannot.
    explicit Seat(std::string name, const std::map<std::string, std::string>& extra_env = {},
                  std::vector<std::string> arguments = {"--signalling-session"});
    ~Seat();
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;

    const std::string& name() const { return name_; }
    // The seat's process id while it runs (-1 once it was reaped).
    pid_t pid() const { return pid_; }
    std::filesystem::path local_app_data() const { return dir_.path() / "local"; }
    // The seat's installation id; it exists once the view shows calling enabled.
    std::string installation_id() const;
    // Makes `peer` a saved contact of this seat with a contact relationship file.
    void add_contact(const std::string& peer) const;

    void send(const std::string& line);
    // Closes standard input (the seat's command channel) and waits for the exit status.
    int finish(std::chrono::seconds limit = std::chrono::seconds(20));

    // The number of view lines so far, to look at what came after.
    std::size_t mark() const;
    nlohmann::json latest() const;
    // Waits until the latest view satisfies `predicate`; false at the deadline.
    bool wait(const Predicate& predicate, std::chrono::seconds limit = std::chrono::seconds(20)) const;
    // True when a view line from `from` on satisfies `predicate`.
    bool any_since(std::size_t from, const Predicate& predicate) const;
    // Standard error and the view lines, for failure messages.
    std::string transcript() const;

  private:
    void read_lines(int fd);

    std::string name_;
    fixtures::TempDir dir_;
    pid_t pid_ = -1;
    child_process::Fd input_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<nlohmann::json> lines_;
    bool closed_ = false;
    std::jthread reader_;
};

}  // namespace seat_process
