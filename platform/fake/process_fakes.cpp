/*
 * Plays the system's part for tests: what a test sets up comes back through the interface methods,
 * and what the code under test asks for is recorded for reading later. Each object guards its
 * state with one mutex and returns copies. The folder watcher keeps its state in a Shared block
 * instead, so a test can push batches while a consumer thread blocks in next().
 */
#include "platform/fake/process_fakes.h"

#include <algorithm>

namespace orvane::platform::fake {

void FakeProcesses::set_processes(std::vector<ProcessInfo> processes) {
  std::lock_guard lk(mu_);
  processes_ = std::move(processes);
}

std::vector<ProcessInfo> FakeProcesses::list() {
  std::lock_guard lk(mu_);
  return processes_;
}

void FakeProcesses::fail_spawn_with(int err) {
  std::lock_guard lk(mu_);
  spawn_error_ = err;
}

// A set error fails every spawn until fail_spawn_with(0) clears it, and such a spawn is not
// recorded. A successful one also joins the process list, the first as pid 50000, so list() and
// kill_if_exe can find it.
std::expected<int, int> FakeProcesses::spawn(const SpawnRequest& request) {
  std::lock_guard lk(mu_);
  if (spawn_error_ != 0) return std::unexpected(spawn_error_);
  spawned_.push_back(request);
  const int pid = next_pid_++;
  processes_.push_back({pid, request.program});
  return pid;
}

std::vector<SpawnRequest> FakeProcesses::spawned() const {
  std::lock_guard lk(mu_);
  return spawned_;
}

bool FakeProcesses::kill_if_exe(int pid, const std::filesystem::path& expected_exe) {
  // The hook is copied under the lock but called without it: it may call set_processes, which
  // takes the same non-recursive mutex and would deadlock. The search comes afterwards, so it sees
  // what the hook changed.
  std::function<void(int)> hook;
  {
    std::lock_guard lk(mu_);
    hook = before_kill_;
  }
  if (hook) hook(pid);
  std::lock_guard lk(mu_);
  auto it = std::find_if(processes_.begin(), processes_.end(), [&](const ProcessInfo& p) {
    return p.pid == pid && p.exe && p.exe->native() == expected_exe.native();
  });
  if (it == processes_.end()) return false;
  processes_.erase(it);
  killed_.push_back(pid);
  return true;
}

std::vector<int> FakeProcesses::killed() const {
  std::lock_guard lk(mu_);
  return killed_;
}

void FakeProcesses::before_kill(std::function<void(int)> hook) {
  std::lock_guard lk(mu_);
  before_kill_ = std::move(hook);
}

void FakeProcesses::set_own_executable(std::optional<std::filesystem::path> exe) {
  std::lock_guard lk(mu_);
  own_exe_ = std::move(exe);
}

std::optional<std::filesystem::path> FakeProcesses::own_executable() {
  std::lock_guard lk(mu_);
  return own_exe_;
}

void FakeWindowCloser::request_close(const std::vector<int>& pids) {
  std::lock_guard lk(mu_);
  requests_.push_back(pids);
}

std::vector<std::vector<int>> FakeWindowCloser::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::expected<void, std::string> FakeFolderWatcher::watch_recursive(const std::filesystem::path& folder) {
  std::lock_guard lk(shared_->mu);
  if (shared_->unwatchable.contains(folder)) return std::unexpected(std::string("cannot watch this folder"));
  shared_->watched.push_back(folder);
  return {};
}

std::optional<WatchBatch> FakeFolderWatcher::next(std::stop_token stop) {
  std::unique_lock lk(shared_->mu);
  // The wait gives the predicate's final value, so a batch already queued is still delivered after
  // a stop request.
  if (!shared_->cv.wait(lk, stop, [&] { return !shared_->queue.empty() || shared_->closed; })) return std::nullopt;
  // Reached only when closed; batches queued before closing are handed out first.
  if (shared_->queue.empty()) return std::nullopt;
  WatchBatch batch = std::move(shared_->queue.front());
  shared_->queue.pop_front();
  ++shared_->batches_taken;
  // Wakes threads that wait on the same condition variable for batches_taken to grow.
  shared_->cv.notify_all();
  return batch;
}

FolderWatcherFactory FakeFolderWatcher::factory(std::shared_ptr<Shared> shared,
                                                std::optional<std::string> creation_error) {
  return [shared,
          creation_error](std::chrono::milliseconds) -> std::expected<std::unique_ptr<FolderWatcher>, std::string> {
    if (creation_error) return std::unexpected(*creation_error);
    return std::make_unique<FakeFolderWatcher>(shared);
  };
}

void FakeFolderWatcher::push(Shared& shared, WatchBatch batch) {
  std::lock_guard lk(shared.mu);
  shared.queue.push_back(std::move(batch));
  shared.cv.notify_all();
}

}  // namespace orvane::platform::fake
