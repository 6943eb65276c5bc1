// The operating-system side of the launcher's local socket for the suite's applications: the
// socket path's claim (private folder, lock file, recovery of a socket left behind), the
// descriptors of the listening and accepted sockets and the peer's user id. Any thread may
// call these; a SocketPathClaim is used by one owner at a time.
#pragma once

#include "platform/this_process.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace orvane::platform {

// Why a socket step failed: what went wrong in words (may be empty) and the system error
// number (0 when there is none).
struct SocketError {
  std::string description;
  int errnum = 0;
};

template <class T>
using SocketResult = std::expected<T, SocketError>;

// The user id of the process at the other end of a connected Unix stream socket, as the kernel
// recorded it when that process connected.
SocketResult<std::uint32_t> socket_peer_uid(int fd);

// A new Unix stream socket, close-on-exec.
SocketResult<int> open_stream_socket();

// Takes one waiting connection from a listening socket: a non-blocking, close-on-exec
// descriptor. An error with EAGAIN/EWOULDBLOCK means that none is waiting.
SocketResult<int> accept_connection(int listen_fd);

// Marks a descriptor close-on-exec (for one accepted without accept_connection).
SocketResult<void> set_close_on_exec(int fd);

// Closes a descriptor that no socket object took over.
void close_descriptor(int fd);

// The folders in which private_runtime_folder looks (tests point them elsewhere).
struct RuntimeRoots {
  std::filesystem::path run_user = "/run/user";
  std::filesystem::path tmp = "/tmp";
};

// A folder for the launcher's socket and lock files when the session names none: the folder
// and, when it had to fall back, a notice saying why (else empty).
struct RuntimeFolder {
  std::filesystem::path folder;
  std::string notice;
};

// "<run_user>/<uid>" when it is a folder of `uid` that nobody else can open (only the system
// makes folders there); else "<tmp>/orvane-<uid>" when nothing is there yet or it is a folder
// (not a link) of `uid`; else, when another user got there first or something else is in the
// way, `fallback` with a notice naming what is in the way.
RuntimeFolder private_runtime_folder(std::uint32_t uid, const std::filesystem::path& fallback,
                                     const RuntimeRoots& roots = {});

// Holds a socket path for one server. `claim` makes sure the folder exists (a missing one is
// created 0700) and that only this user can open it, locks "<path>.server-lock" for as long as the
// claim lives (a second claim fails while the first holds it), and removes a socket left at
// the path by a server that has ended (only a socket, and only when connecting to it is
// refused). A socket that accepts connections, or anything at the path that is not a socket,
// fails the claim. After the server has bound the path, `seal` restricts the socket file to
// the user (0600). Dropping the claim removes the socket file when it is still the one this
// server bound, and releases the lock.
class SocketPathClaim {
 public:
  static SocketResult<std::unique_ptr<SocketPathClaim>> claim(const std::filesystem::path& socket_path);

  SocketPathClaim(const SocketPathClaim&) = delete;
  SocketPathClaim& operator=(const SocketPathClaim&) = delete;
  ~SocketPathClaim();

  SocketResult<void> seal();
  const std::filesystem::path& path() const { return path_; }

 private:
  SocketPathClaim(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}

  std::filesystem::path path_;
  int lock_fd_ = -1;
  bool sealed_ = false;
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
};

}  // namespace orvane::platform
