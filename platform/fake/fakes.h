// Test doubles for the platform seams; each is thread-safe unless its comment says otherwise.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/disk.h"
#include "platform/env.h"
#include "platform/ids.h"

namespace orvane::platform::fake {

// A clock that stands still until a test moves it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point utc = std::chrono::system_clock::time_point{});
  std::chrono::system_clock::time_point now_utc() const override;
  std::chrono::steady_clock::time_point now_steady() const override;
  void set_utc(std::chrono::system_clock::time_point t);
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point utc_;
  std::chrono::steady_clock::time_point steady_;
};

class FakeEnvironment final : public Environment {
 public:
  FakeEnvironment() = default;
  FakeEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars);
  std::optional<std::string> get(std::string_view name) const override;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> vars_;
};

class FakeMachineId final : public MachineIdSource {
 public:
  explicit FakeMachineId(std::optional<std::string> id) : id_(std::move(id)) {}
  std::optional<std::string> machine_id() const override { return id_; }

 private:
  std::optional<std::string> id_;
};

// Hands out "00000000-0000-4000-8000-00000000000N" with N counting up from 1.
class SequenceUuid final : public UuidSource {
 public:
  std::string new_v4() override;

 private:
  std::atomic<unsigned> n_{0};
};

// A volume with a fixed number of free bytes (of twice as many), whatever the path; paths
// exist as they do on the real file system.
class FixedFreeDisk final : public DiskProbe {
 public:
  explicit FixedFreeDisk(std::uint64_t free) : free_(free) {}
  bool exists(const std::filesystem::path& path) const override { return std::filesystem::exists(path); }
  std::expected<VolumeCounts, std::error_code> volume_counts(const std::filesystem::path&) const override {
    return VolumeCounts{1, free_ * 2, free_};
  }

 private:
  std::uint64_t free_;
};

}  // namespace orvane::platform::fake
