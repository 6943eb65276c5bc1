// EventEmitter: sends a named event ("platform://...") with a JSON payload to every page of the
// interface; implementations are thread-safe and never report a failed delivery. Payloads are
// ordered JSON, so a record reaches the page with its fields in declaration order; a free-form
// value built as `nlohmann::json` converts with its keys in byte order.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
};

// Keeps every emitted event, for tests.
class RecordingEmitter final : public EventEmitter {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };

  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lk(mu_);
    events_.push_back({std::string(name), payload});
  }

  std::vector<Event> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }

  // The payloads of the events with this name, in order (as plain JSON values: key order is
  // not part of the comparison).
  std::vector<nlohmann::json> payloads(std::string_view name) const {
    std::vector<nlohmann::json> out;
    for (auto& payload : ordered_payloads(name)) out.emplace_back(std::move(payload));
    return out;
  }

  // The same with their keys in the order the pages receive them.
  std::vector<nlohmann::ordered_json> ordered_payloads(std::string_view name) const {
    std::lock_guard lk(mu_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }

  void clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace orvane
