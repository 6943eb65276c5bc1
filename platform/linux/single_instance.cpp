// Single instance over a lock file and a Unix socket beside the launcher's socket.
//
// The first copy takes an exclusive `flock` on "<socket>.lock" and listens on
// "<socket>.handoff". A later copy finds the lock taken, connects, checks that the listener
// runs as the same user, sends its arguments and waits for a one-byte acknowledgement. The
// listener refuses peers of other users. Arguments travel as raw bytes:
//   "OVH1", u32 count, then per argument u32 length and the bytes (integers little-endian).
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "core/error_codes.h"
#include "platform/linux/posix_util.h"

namespace orvane::platform {

namespace {

using linux_util::Fd;
using orvane::system_error_errno;

constexpr char kMagic[4] = {'O', 'V', 'H', '1'};
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint32_t kMaxArgs = 65536;
constexpr std::size_t kMaxTotalBytes = 16u << 20;
constexpr std::chrono::milliseconds kClaimPatience{5000};
constexpr std::chrono::milliseconds kRetryPause{50};
constexpr int kPeerTimeoutSeconds = 5;
// A hand-off is one small message: from its connection to its last byte it may take this long,
// however it trickles. Several are read side by side, so a stalled one holds up no other.
constexpr std::chrono::milliseconds kHandoffDeadline{2000};
constexpr std::size_t kMaxPendingHandoffs = 16;

std::string with_suffix(const std::filesystem::path& p, std::string_view suffix) {
  return p.string() + std::string(suffix);
}

void set_timeouts(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(AppError{codes::kSystem, fmt::format("socket path {} is empty or longer than {} bytes", path,
                                                                sizeof(addr.sun_path) - 1)});
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// The uid of the process at the other end of a connected Unix socket.
Result<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(system_error_errno("SO_PEERCRED", errno));
  return cred.uid;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// False on end of stream, an error or a time-out.
bool read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t get_u32(const std::uint8_t* b) {
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

Result<std::string> encode_args(const std::vector<std::string>& args) {
  if (args.size() > kMaxArgs) return std::unexpected(AppError{codes::kSystem, "too many arguments to hand over"});
  std::string out(kMagic, sizeof kMagic);
  put_u32(out, static_cast<std::uint32_t>(args.size()));
  for (const auto& a : args) {
    if (out.size() + 4 + a.size() > kMaxTotalBytes) {
      return std::unexpected(AppError{codes::kSystem, "arguments too long to hand over"});
    }
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  return out;
}

// The arguments of a hand-off once `bytes` hold all of it; nothing while more is to come; a
// description of what is wrong otherwise.
std::expected<std::optional<std::vector<std::string>>, std::string> parse_args(std::string_view bytes) {
  constexpr std::size_t kHead = sizeof kMagic + 4;
  if (bytes.size() < kHead) {
    if (std::memcmp(bytes.data(), kMagic, std::min(bytes.size(), sizeof kMagic)) != 0) {
      return std::unexpected("hand-off with an unknown header");
    }
    return std::nullopt;
  }
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (std::memcmp(b, kMagic, sizeof kMagic) != 0) return std::unexpected("hand-off with an unknown header");
  const std::uint32_t count = get_u32(b + 4);
  if (count > kMaxArgs) return std::unexpected(fmt::format("hand-off with {} arguments", count));
  std::vector<std::string> args;
  std::size_t at = kHead;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (bytes.size() < at + 4) return std::nullopt;
    const std::uint32_t len = get_u32(b + at);
    at += 4;
    if (at + len > kMaxTotalBytes) return std::unexpected("hand-off larger than allowed");
    if (bytes.size() < at + len) return std::nullopt;
    args.emplace_back(bytes.substr(at, len));
    at += len;
  }
  return args;
}

class UnixPrimary final : public PrimaryInstance {
 public:
  UnixPrimary(Fd lock, Fd listener, std::string socket_path, std::string lock_path)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        socket_path_(std::move(socket_path)),
        lock_path_(std::move(lock_path)) {}

  ~UnixPrimary() override {
    if (worker_.joinable()) {
      const std::uint8_t b = 1;
      [[maybe_unused]] auto n = ::write(stop_write_.get(), &b, 1);
      worker_.join();
    }
    // The socket goes before the lock, so a successor's fresh socket is never removed by us.
    ::unlink(socket_path_.c_str());
    // The lock file goes while it is still locked; a copy that opened it meanwhile sees that
    // its file is no longer at the path and starts over with a new one.
    linux_util::remove_if_same_file(lock_path_, lock_.get());
  }

  void serve(std::function<void(std::vector<std::string>)> on_args,
             std::function<void(std::string)> on_problem) override {
    if (worker_.joinable()) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      if (on_problem) on_problem(system_error_errno("pipe2", errno).message);
      return;
    }
    stop_read_ = Fd(fds[0]);
    stop_write_ = Fd(fds[1]);
    worker_ = std::thread(
        [this, on_args = std::move(on_args), on_problem = std::move(on_problem)] { accept_loop(on_args, on_problem); });
  }

 private:
  // One hand-off being read: its connection, the bytes so far and when it must be complete.
  struct Pending {
    Fd conn;
    std::string bytes;
    std::chrono::steady_clock::time_point deadline;
  };

  void accept_loop(const std::function<void(std::vector<std::string>)>& on_args,
                   const std::function<void(std::string)>& on_problem) {
    const uid_t me = ::getuid();
    auto problem = [&](std::string text) {
      if (on_problem) on_problem(std::move(text));
    };
    std::vector<Pending> pending;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(pending, [&](const Pending& p) {
        if (p.deadline > now) return false;
        problem(fmt::format("hand-off stalled: not complete within {} ms, dropped", kHandoffDeadline.count()));
        return true;
      });
      int timeout = -1;
      for (const auto& p : pending) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
        timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
      }
      // A full table takes no further connection until one is done: those wait in the backlog.
      const bool take_more = pending.size() < kMaxPendingHandoffs;
      std::vector<pollfd> fds{{stop_read_.get(), POLLIN, 0}, {take_more ? listener_.get() : -1, POLLIN, 0}};
      for (const auto& p : pending) fds.push_back({p.conn.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        problem(system_error_errno("poll", errno).message);
        return;
      }
      if (fds[0].revents != 0) return;
      // Reads what each hand-off sent; the finished and the broken ones leave the table.
      std::vector<Pending> still;
      for (std::size_t i = 0; i < pending.size(); ++i) {
        Pending& p = pending[i];
        if (fds[i + 2].revents == 0) {
          still.push_back(std::move(p));
          continue;
        }
        char buf[4096];
        const ssize_t n = ::recv(p.conn.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          still.push_back(std::move(p));
          continue;
        }
        if (n > 0) p.bytes.append(buf, static_cast<std::size_t>(n));
        auto parsed = parse_args(p.bytes);
        if (!parsed) {
          problem(parsed.error());
        } else if (*parsed) {
          write_all(p.conn.get(), &kAck, 1);
          p.conn.reset();
          if (on_args) on_args(std::move(**parsed));
        } else if (n <= 0) {
          problem("hand-off ended early");
        } else {
          still.push_back(std::move(p));
        }
      }
      pending = std::move(still);
      if ((fds[1].revents & POLLIN) == 0) continue;
      while (pending.size() < kMaxPendingHandoffs) {
        Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!conn) {
          if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN && errno != EWOULDBLOCK) {
            problem(system_error_errno("accept", errno).message);
          }
          break;
        }
        auto uid = peer_uid(conn.get());
        if (!uid || *uid != me) {
          problem(uid ? fmt::format("hand-off refused: peer runs as uid {}", *uid) : uid.error().message);
          continue;
        }
        pending.push_back(Pending{std::move(conn), {}, std::chrono::steady_clock::now() + kHandoffDeadline});
      }
    }
  }

  Fd lock_;
  Fd listener_;
  std::string socket_path_;
  std::string lock_path_;
  Fd stop_read_;
  Fd stop_write_;
  std::thread worker_;
};

enum class HandOff { done, nobody_listening };

// Sends the arguments to the listener; `nobody_listening` when there is no socket yet (or a
// stale one), so the caller may wait for a starting launcher.
Result<HandOff> hand_off(const std::string& socket_path, const std::string& frame) {
  ORVANE_ASSIGN_OR_RETURN(auto addr, socket_address(socket_path));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(system_error_errno("socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return HandOff::nobody_listening;
    return std::unexpected(system_error_errno(fmt::format("connect {}", socket_path), errno));
  }
  auto uid = peer_uid(fd.get());
  if (!uid) return std::unexpected(uid.error());
  if (*uid != ::getuid()) {
    return std::unexpected(
        AppError{codes::kSystem, fmt::format("{} is served by uid {}, not by this user", socket_path, *uid)});
  }
  set_timeouts(fd.get(), kPeerTimeoutSeconds);
  if (!write_all(fd.get(), frame.data(), frame.size())) {
    return std::unexpected(system_error_errno(fmt::format("send to {}", socket_path), errno));
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::uint8_t ack = 0;
  if (!read_all(fd.get(), &ack, 1) || ack != kAck) {
    return std::unexpected(
        AppError{codes::kSystem, fmt::format("the running launcher did not confirm the hand-off on {}", socket_path)});
  }
  return HandOff::done;
}

Result<Fd> listen_on(const std::string& socket_path) {
  ORVANE_ASSIGN_OR_RETURN(auto addr, socket_address(socket_path));
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0) {
    // Left over by a launcher that ended without clean-up (we hold the lock now).
    if (!S_ISSOCK(st.st_mode)) {
      return std::unexpected(AppError{codes::kSystem, fmt::format("{} exists and is not a socket", socket_path)});
    }
    if (::unlink(socket_path.c_str()) != 0)
      return std::unexpected(system_error_errno(fmt::format("delete {}", socket_path), errno));
  }
  // Non-blocking: the primary takes every waiting connection and then polls again.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(system_error_errno("socket", errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(system_error_errno(fmt::format("bind {}", socket_path), errno));
  }
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(fd.get(), 16) != 0)
    return std::unexpected(system_error_errno(fmt::format("listen {}", socket_path), errno));
  return fd;
}

class UnixSingleInstance final : public SingleInstance {
 public:
  explicit UnixSingleInstance(std::filesystem::path launcher_socket) : socket_(std::move(launcher_socket)) {}

  Result<InstanceClaim> claim(const std::vector<std::string>& args) override {
    ORVANE_TRY(linux_util::ensure_user_folder(socket_.parent_path()));
    const std::string lock_path = with_suffix(socket_, ".lock");
    const std::string handoff_path = with_suffix(socket_, ".handoff");
    ORVANE_ASSIGN_OR_RETURN(auto frame, encode_args(args));

    const auto deadline = std::chrono::steady_clock::now() + kClaimPatience;
    for (;;) {
      Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (!lock) return std::unexpected(system_error_errno(fmt::format("open {}", lock_path), errno));
      struct stat st {};
      if (::fstat(lock.get(), &st) != 0)
        return std::unexpected(system_error_errno(fmt::format("stat {}", lock_path), errno));
      if (st.st_uid != ::getuid() || !S_ISREG(st.st_mode)) {
        return std::unexpected(
            AppError{codes::kSystem, fmt::format("{} belongs to another user or is not a file", lock_path)});
      }
      if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
        // The copy that held the lock may have removed the file as it ended: then the lock is
        // on a file nobody else will ever open, so start over with the one at the path.
        if (!linux_util::is_same_file(lock_path, st)) continue;
        ORVANE_ASSIGN_OR_RETURN(auto listener, listen_on(handoff_path));
        InstanceClaim claim;
        claim.primary = std::make_unique<UnixPrimary>(std::move(lock), std::move(listener), handoff_path, lock_path);
        return claim;
      }
      if (errno != EWOULDBLOCK && errno != EINTR)
        return std::unexpected(system_error_errno(fmt::format("lock {}", lock_path), errno));
      lock.reset();

      ORVANE_ASSIGN_OR_RETURN(auto sent, hand_off(handoff_path, frame));
      if (sent == HandOff::done) {
        InstanceClaim claim;
        claim.handed_over = true;
        return claim;
      }
      // The holder is still starting (or ending): try again for a while.
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(AppError{
            codes::kSystem, fmt::format("a launcher holds {} but does not listen on {}", lock_path, handoff_path)});
      }
      std::this_thread::sleep_for(kRetryPause);
    }
  }

 private:
  std::filesystem::path socket_;
};

}  // namespace

std::unique_ptr<SingleInstance> unix_single_instance(std::filesystem::path launcher_socket) {
  return std::make_unique<UnixSingleInstance>(std::move(launcher_socket));
}

}  // namespace orvane::platform
