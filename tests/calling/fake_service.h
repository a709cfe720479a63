// A scripted calling service for the worker tests: each route answers through a handler
// the test sets, and every request is logged with its body. Handlers run on the caller's
// thread without the fake's lock held.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "calling/missed_worker.h"
#include "platform/error.h"

namespace fake_service {

using Handler = std::function<error::Result<nlohmann::json>(const nlohmann::json& body)>;

struct Logged {
    std::string route;
    nlohmann::json body;
};

class Service {
  public:
    Service() {
        on("/v2/poll", [](const nlohmann::json&) -> error::Result<nlohmann::json> {
            return nlohmann::json{{"calls", nlohmann::json::array()}, {"contacts", nlohmann::json::array()}};
        });
    }

    void on(const std::string& route, Handler handler) {
        std::lock_guard lock(mutex_);
        handlers_[route] = std::move(handler);
    }
    void poll_calls(nlohmann::json calls) {
        on("/v2/poll", [calls](const nlohmann::json&) -> error::Result<nlohmann::json> {
            return nlohmann::json{{"calls", calls}, {"contacts", nlohmann::json::array()}};
        });
    }
    void poll_fails(std::string text) {
        on("/v2/poll",
           [text](const nlohmann::json&) -> error::Result<nlohmann::json> { return error::fail(text); });
    }

    missed_worker::Request request() {
        return [this](const voice_identity::Identity&, std::string_view route, const nlohmann::json& body,
                      std::stop_token) -> error::Result<nlohmann::json> {
            Handler handler;
            {
                std::lock_guard lock(mutex_);
                log_.push_back({std::string(route), body});
                const auto found = handlers_.find(std::string(route));
                if (found != handlers_.end()) handler = found->second;
            }
            if (!handler) return nlohmann::json::object();
            return handler(body);
        };
    }

    std::vector<Logged> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::vector<Logged> log(const std::string& route) const {
        std::vector<Logged> found;
        for (auto& entry : log())
            if (entry.route == route) found.push_back(entry);
        return found;
    }
    std::size_t count(const std::string& route) const { return log(route).size(); }

    // Waits until `route` was requested at least `n` times; false at the deadline.
    bool wait_count(const std::string& route, std::size_t n,
                    std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (count(route) < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // The worker polls one call at a time: once the poll after next has started, the next
    // one (the first to see a change made now) has been handled completely.
    bool wait_poll_handled() const { return wait_count("/v2/poll", count("/v2/poll") + 2); }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, Handler> handlers_;
    std::vector<Logged> log_;
};

}  // namespace fake_service
