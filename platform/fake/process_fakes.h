// Test doubles for the process, window, folder-watch and code-signature seams; each is
// thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/code_signature.h"
#include "platform/folder_watch.h"
#include "platform/processes.h"
#include "platform/window_close.h"

namespace orvane::platform::fake {

// A process list set by the test; spawns and kills are recorded, never real.
class FakeProcesses final : public Processes {
 public:
  void set_processes(std::vector<ProcessInfo> processes);
  std::vector<ProcessInfo> list() override;

  // The next spawn fails with this error number (0: spawns succeed).
  void fail_spawn_with(int err);
  std::expected<int, int> spawn(const SpawnRequest& request) override;
  std::vector<SpawnRequest> spawned() const;

  // Kills succeed for listed processes whose executable matches; a killed process leaves
  // the list.
  bool kill_if_exe(int pid, const std::filesystem::path& expected_exe) override;
  std::vector<int> killed() const;
  // Called inside kill_if_exe before the check, to change the list at the last moment.
  void before_kill(std::function<void(int pid)> hook);

  void set_own_executable(std::optional<std::filesystem::path> exe);
  std::optional<std::filesystem::path> own_executable() override;

 private:
  mutable std::mutex mu_;
  std::vector<ProcessInfo> processes_;
  std::vector<SpawnRequest> spawned_;
  std::vector<int> killed_;
  std::function<void(int)> before_kill_;
  std::optional<std::filesystem::path> own_exe_;
  int spawn_error_ = 0;
  int next_pid_ = 50000;
};

// Records every close request.
class FakeWindowCloser final : public WindowCloser {
 public:
  void request_close(const std::vector<int>& pids) override;
  std::vector<std::vector<int>> requests() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<int>> requests_;
};

// A folder watcher fed by the test. Folders in `unwatchable` fail to be watched.
class FakeFolderWatcher final : public FolderWatcher {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<WatchBatch> queue;
    std::vector<std::filesystem::path> watched;
    std::set<std::filesystem::path> unwatchable;
    bool closed = false;
    int batches_taken = 0;
  };

  explicit FakeFolderWatcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::expected<void, std::string> watch_recursive(const std::filesystem::path& folder) override;
  std::optional<WatchBatch> next(std::stop_token stop) override;

  // A factory that hands out watchers sharing `shared`; with `creation_error`, creation fails.
  static FolderWatcherFactory factory(std::shared_ptr<Shared> shared, std::optional<std::string> creation_error = {});
  static void push(Shared& shared, WatchBatch batch);

 private:
  std::shared_ptr<Shared> shared_;
};

// Verifies exactly the bytes it was told to accept.
class FakeSignatureCheck final : public CodeSignatureCheck {
 public:
  explicit FakeSignatureCheck(bool can_verify, std::string accepted = {})
      : can_verify_(can_verify), accepted_(std::move(accepted)) {}
  bool can_verify() const override { return can_verify_; }
  bool verify(std::string_view bytes) const override { return can_verify_ && bytes == accepted_; }

 private:
  bool can_verify_;
  std::string accepted_;
};

}  // namespace orvane::platform::fake
