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
    if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(errno_text(ENOTDIR));
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kWatchMask);
    if (wd < 0) return std::unexpected(errno_text(errno));
    folders_[wd] = folder;
    roots_.push_back(folder);
    add_subfolders(folder);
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
      if (!pending_.empty()) {
        auto earliest = Clock::time_point::max();
        for (const auto& [path, last] : pending_) earliest = std::min(earliest, last + debounce_);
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
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (now - it->second >= debounce_) {
        out.push_back(it->first);
        it = pending_.erase(it);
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
      // Notifications were lost: every watched tree may have changed.
      for (const auto& root : roots_) pending_[root] = now;
      return;
    }
    auto it = folders_.find(ev.wd);
    if (it == folders_.end()) return;
    if (ev.mask & IN_IGNORED) {
      folders_.erase(it);
      return;
    }
    fs::path path = it->second;
    if (ev.len > 0 && ev.name[0] != '\0') path /= ev.name;
    pending_[path] = now;
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
      const int wd = ::inotify_add_watch(fd_, path.c_str(), kWatchMask);
      if (wd >= 0) {
        folders_[wd] = path;
        add_subfolders(path);
      }
    }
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
  std::unordered_map<int, fs::path> folders_;
  std::vector<fs::path> roots_;
  std::map<fs::path, Clock::time_point> pending_;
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
