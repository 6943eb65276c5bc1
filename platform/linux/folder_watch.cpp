#include "platform/folder_watch.h"
#include "platform/folder_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>

namespace orvane::platform {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                     IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

std::string errno_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

class InotifyWatcher final : public FolderWatcher {
 public:
  InotifyWatcher(int fd, int wake_fd, std::chrono::milliseconds debounce)
      : fd_(fd), wake_fd_(wake_fd), debounce_(debounce) {}
  ~InotifyWatcher() override {
    ::close(fd_);
    ::close(wake_fd_);
  }

  std::expected<void, std::string> watch_recursive(const fs::path& folder) override {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::unexpected(errno_text(errno));
      // Not there yet: watched from its nearest existing parent until it appears.
      if (auto waiting = wait_for(folder); !waiting) return waiting;
      roots_.push_back(folder);
      return {};
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(errno_text(ENOTDIR));
    if (auto added = add_tree(folder); !added) return added;
    roots_.push_back(folder);
    return {};
  }

  std::optional<WatchBatch> next(std::stop_token stop) override {
    if (closed_) return std::nullopt;
    // Wakes the poll below when a stop is requested from another thread.
    std::stop_callback on_stop(stop, [this] {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    });
    for (;;) {
      if (stop.stop_requested()) return std::nullopt;
      const auto now = Clock::now();
      if (auto batch = take_settled(now); !batch.empty()) return WatchBatch{std::move(batch), std::nullopt};

      int timeout_ms = -1;
      if (!changed_.empty()) {
        auto earliest = Clock::time_point::max();
        for (const auto& [path, last] : changed_) earliest = std::min(earliest, last + debounce_);
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(earliest - now);
        timeout_ms = static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeout_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail(errno_text(errno));
      }
      if (fds[1].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
        continue;  // the loop's first check ends the wait when the stop is for this call
      }
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return fail("notification descriptor failed");
      if (fds[0].revents & POLLIN) {
        if (auto err = drain(); !err.empty()) return fail(std::move(err));
      }
    }
  }

 private:
  // Reports the error once; the watcher delivers nothing after it.
  std::optional<WatchBatch> fail(std::string text) {
    closed_ = true;
    return WatchBatch{{}, std::move(text)};
  }

  std::vector<fs::path> take_settled(Clock::time_point now) {
    std::vector<fs::path> out;
    for (auto it = changed_.begin(); it != changed_.end();) {
      if (now - it->second >= debounce_) {
        out.push_back(it->first);
        it = changed_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  // Reads every queued notification; an empty text when all went well.
  std::string drain() {
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return {};
        return errno_text(errno);
      }
      if (n == 0) return "notification descriptor closed";
      const auto now = Clock::now();
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        handle(*ev, now);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  void handle(const inotify_event& ev, Clock::time_point now) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Notifications were lost: every watched tree may have changed, and a folder waited for
      // may have appeared meanwhile.
      for (const auto& root : roots_) changed_[root] = now;
      for (const auto& [wd, targets] : std::map(waiting_)) recheck(wd, targets, now);
      return;
    }
    const std::string_view name = ev.len > 0 ? std::string_view(ev.name) : std::string_view();
    if (auto it = waiting_.find(ev.wd); it != waiting_.end()) {
      const bool gone = (ev.mask & IN_IGNORED) != 0;
      const bool folder_came = (ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO));
      if (gone) {
        // The parent itself went away: wait further up.
        const auto targets = std::move(it->second);
        waiting_.erase(it);
        for (const auto& target : targets) (void)wait_for(target, now);
      } else if (folder_came) {
        recheck(ev.wd, it->second, now, name);
      } else if ((ev.mask & IN_MOVE_SELF) && !folders_.contains(ev.wd)) {
        ::inotify_rm_watch(fd_, ev.wd);  // its IN_IGNORED moves the wait further up
      }
    }
    auto it = folders_.find(ev.wd);
    if (it == folders_.end()) return;
    if (ev.mask & IN_IGNORED) {
      const fs::path gone = it->second;
      folders_.erase(it);
      if (auto root = root_wds_.find(gone); root != root_wds_.end() && root->second == ev.wd) {
        // A watched folder was removed: say so, and watch for it to come back.
        root_wds_.erase(root);
        changed_[gone] = now;
        (void)wait_for(gone, now);
      }
      return;
    }
    if ((ev.mask & IN_MOVE_SELF) && root_wds_.contains(it->second) && root_wds_.at(it->second) == ev.wd) {
      // The folder was moved away: what is there now is not it. Its IN_IGNORED comes next.
      ::inotify_rm_watch(fd_, ev.wd);
      return;
    }
    fs::path path = it->second;
    if (!name.empty()) path /= name;
    changed_[path] = now;
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
      const int wd = ::inotify_add_watch(fd_, path.c_str(), kWatchMask);
      if (wd >= 0) {
        folders_[wd] = path;
        add_subfolders(path);
      }
    }
  }

  // Watches `root` and every folder below it.
  std::expected<void, std::string> add_tree(const fs::path& root) {
    const int wd = ::inotify_add_watch(fd_, root.c_str(), kWatchMask);
    if (wd < 0) return std::unexpected(errno_text(errno));
    folders_[wd] = root;
    root_wds_[root] = wd;
    add_subfolders(root);
    return {};
  }

  // Watches the nearest existing parent of `target` for the next step towards it; once
  // `target` itself is there, its whole tree is watched and reported as changed. Folders that
  // appear between the look and the watch are caught by looking again after it.
  std::expected<void, std::string> wait_for(const fs::path& target, Clock::time_point now = Clock::now()) {
    waiting_at_.erase(target);
    for (;;) {
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (auto added = add_tree(target); !added) return added;
        changed_[target] = now;
        return {};
      }
      fs::path parent = target.parent_path();
      while (!(::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        if (parent == parent.parent_path()) return std::unexpected(errno_text(ENOENT));
        parent = parent.parent_path();
      }
      // Parents may be links (a data folder on another disk); the watched folder may not.
      const int wd = ::inotify_add_watch(fd_, parent.c_str(), kWatchMask & ~IN_DONT_FOLLOW);
      if (wd < 0) return std::unexpected(errno_text(errno));
      const fs::path step = parent / *target.lexically_relative(parent).begin();
      if (::stat(step.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        release(wd);
        continue;  // it appeared meanwhile: one step further
      }
      waiting_[wd].push_back(target);
      waiting_at_[target] = parent;
      return {};
    }
  }

  // Looks again at the folders waited for at `wd`: those whose next step is `name` (every one
  // when no name is given) move on.
  void recheck(int wd, std::vector<fs::path> targets, Clock::time_point now, std::string_view name = {}) {
    for (const auto& target : targets) {
      auto at = waiting_at_.find(target);
      if (at == waiting_at_.end()) continue;
      if (!name.empty() && target.lexically_relative(at->second).begin()->native() != name) continue;
      auto& list = waiting_[wd];
      list.erase(std::remove(list.begin(), list.end(), target), list.end());
      waiting_at_.erase(at);
      (void)wait_for(target, now);
    }
    release(wd);
  }

  // Drops the watch of a parent that nothing waits at any more, unless it is part of a tree.
  void release(int wd) {
    auto it = waiting_.find(wd);
    if (it != waiting_.end() && !it->second.empty()) return;
    if (it != waiting_.end()) waiting_.erase(it);
    if (!folders_.contains(wd)) ::inotify_rm_watch(fd_, wd);
  }

  // Watches every folder below `top`, never following symbolic links. Folders that vanish or
  // cannot be watched meanwhile are passed over.
  void add_subfolders(const fs::path& top) {
    walk_folder_tree(top, [&](const fs::path& child, const struct stat& st) {
      if (!S_ISDIR(st.st_mode)) return false;
      const int wd = ::inotify_add_watch(fd_, child.c_str(), kWatchMask);
      if (wd < 0) return false;
      folders_[wd] = child;
      return true;
    });
  }

  const int fd_;
  const int wake_fd_;
  const std::chrono::milliseconds debounce_;
  std::unordered_map<int, fs::path> folders_;      // every watched folder of the trees
  std::map<fs::path, int> root_wds_;               // the trees' top folders being watched
  std::vector<fs::path> roots_;                    // every folder asked for, there or not
  std::map<int, std::vector<fs::path>> waiting_;   // parents watched for folders not there yet
  std::map<fs::path, fs::path> waiting_at_;        // each such folder and the parent it waits at
  std::map<fs::path, Clock::time_point> changed_;  // paths with changes not settled yet
  bool closed_ = false;
};

}  // namespace

std::expected<std::unique_ptr<FolderWatcher>, std::string> make_inotify_watcher(std::chrono::milliseconds debounce) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(errno_text(err));
  }
  return std::make_unique<InotifyWatcher>(fd, wake, debounce);
}

}  // namespace orvane::platform
