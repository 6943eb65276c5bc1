/*
 * Picks the folder for the launcher's socket, claims the socket's path for one server at a time,
 * and wraps the few socket calls used around it. private_runtime_folder looks without creating
 * anything; SocketPathClaim::claim later makes the folder, takes a lock file beside the socket and
 * clears away a dead socket. The server then binds its socket at the path and calls seal, which
 * records the socket's device and inode. The destructor uses that record to remove the same socket
 * and no other, then gives up the lock.
 */
#include "platform/local_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "core/error.h"
#include "platform/linux/posix_util.h"

namespace orvane::platform {
namespace {

// The default argument reads errno at the call, so this has to directly follow the failing system
// call, before another call can overwrite errno.
SocketError os_failure(std::string description, int errnum = errno) { return {std::move(description), errnum}; }

std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

// Creates the missing folders of `dir` (each new one 0700), then checks that `dir` is a folder
// of this user that nobody else can open.
SocketResult<void> ensure_private_folder(const std::filesystem::path& dir) {
  // Grows one component at a time: for /a/b it looks at "/", then "/a", then "/a/b", so parents
  // are made before their children.
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    struct stat st {};
    // A stat failure other than a missing entry is passed over here; the stat of the whole path
    // after the loop reports it.
    if (::stat(partial.c_str(), &st) == 0 || errno != ENOENT) continue;
    // EEXIST means another process made the folder between the stat and the mkdir; its owner and
    // mode are still judged below.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(os_failure("create " + quoted(partial)));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(os_failure("open " + quoted(dir)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(SocketError{quoted(dir) + " is not a folder", ENOTDIR});
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(SocketError{"folder " + quoted(dir) + " belongs to another user", 0});
  }
  // 077 covers the group's and others' permission bits: 0700 gives 0 and passes, 0750 gives 050
  // and is refused. An existing folder with a wider mode is refused, not tightened.
  if ((st.st_mode & 077) != 0) {
    return std::unexpected(SocketError{"folder " + quoted(dir) + " can be opened by other users", 0});
  }
  return {};
}

// Whether a server accepts connections on the socket at `path`: true when one does, false
// when connecting is refused (nobody listens: a socket left behind).
SocketResult<bool> socket_is_live(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The path must leave room for its terminating zero, which the zeroed struct supplies: with
  // Linux's 108-byte sun_path, 107 bytes is the longest accepted.
  if (text.size() >= sizeof(addr.sun_path)) return std::unexpected(SocketError{"", ENAMETOOLONG});
  std::memcpy(addr.sun_path, text.data(), text.size());
  // Nonblocking, so a server whose queue is full cannot hold up the check.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_failure("socket"));
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  // Saved before close, which may change errno.
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  // EAGAIN comes from a listener whose queue is full, so it counts as live as much as a completed
  // connection does.
  if (rc == 0 || err == EAGAIN || err == EINPROGRESS) return true;
  if (err == ECONNREFUSED) return false;
  // Other errors say nothing certain about a listener, so they go back as errors and claim leaves
  // the socket in place.
  return std::unexpected(SocketError{"connect to the socket already there", err});
}

}  // namespace

RuntimeFolder private_runtime_folder(std::uint32_t uid, const std::filesystem::path& fallback,
                                     const RuntimeRoots& roots) {
  struct stat st {};
  const std::filesystem::path session = roots.run_user / std::to_string(uid);
  // lstat does not follow links, so a link in place of the session's folder fails S_ISDIR even
  // when it leads to a private folder.
  if (::lstat(session.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0) {
    return {session, {}};
  }
  const std::filesystem::path shared = roots.tmp / ("orvane-" + std::to_string(uid));
  if (::lstat(shared.c_str(), &st) != 0) {
    // A missing shared folder is still a valid choice, because ensure_private_folder creates it
    // with mode 0700 during the claim.
    if (errno == ENOENT) return {shared, {}};
    return {fallback, quoted(shared) + " cannot be inspected (" + std::string(std::strerror(errno)) +
                          "); the launcher keeps its socket in " + quoted(fallback)};
  }
  // Ownership and kind decide here; the mode is checked by ensure_private_folder when the socket's
  // path is claimed.
  if (S_ISDIR(st.st_mode) && st.st_uid == uid) return {shared, {}};
  std::string what;
  if (S_ISLNK(st.st_mode)) {
    what = "is a link";
  } else if (!S_ISDIR(st.st_mode)) {
    what = "is not a folder";
  } else {
    what = "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  }
  return {fallback, quoted(shared) + " " + what + "; the launcher keeps its socket in " + quoted(fallback)};
}

// The credentials come from the kernel, not from anything the peer sends over the connection.
SocketResult<std::uint32_t> socket_peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(os_failure("peer credentials"));
  }
  return static_cast<std::uint32_t>(cred.uid);
}

SocketResult<int> open_stream_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_failure("socket"));
  return fd;
}

// The new descriptor does not inherit the listener's nonblocking flag on Linux, so both flags are
// requested here. Failures carry the bare error number, such as EAGAIN when a nonblocking listener
// has no connection waiting.
SocketResult<int> accept_connection(int listen_fd) {
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return std::unexpected(SocketError{"", errno});
  return fd;
}

SocketResult<void> set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return std::unexpected(SocketError{"", errno});
  return {};
}

void close_descriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

// The order matters: the path's length is checked before any folder is made, the lock is held
// before the socket is inspected, and a leftover socket is removed while the lock is still held.
// Two servers starting together therefore cannot both judge the same socket dead and delete each
// other's.
SocketResult<std::unique_ptr<SocketPathClaim>> SocketPathClaim::claim(const std::filesystem::path& socket_path) {
  if (socket_path.empty()) return std::unexpected(SocketError{"", ENOENT});
  if (socket_path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return std::unexpected(SocketError{"", ENAMETOOLONG});
  }
  std::filesystem::path dir = socket_path.parent_path();
  // A bare file name such as "s.sock" has an empty parent, which stands for the current folder.
  if (dir.empty()) dir = ".";
  ORVANE_TRY(ensure_private_folder(dir));

  std::filesystem::path lock_path = socket_path;
  lock_path += ".server-lock";
  int lock_fd = -1;
  // A server that ends removes its lock file while holding it: a lock taken on a file that is
  // no longer at the path is given up and taken again on the one that is.
  for (int attempt = 0;; ++attempt) {
    // O_CLOEXEC keeps the lock out of programs started later: a flock lasts until every copy of
    // its descriptor is closed, so an inherited one would hold it after this server ends.
    lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return std::unexpected(os_failure("open " + quoted(lock_path)));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(lock_fd);
      if (err == EWOULDBLOCK) {
        return std::unexpected(SocketError{"another launcher holds " + quoted(lock_path), 0});
      }
      return std::unexpected(SocketError{"lock " + quoted(lock_path), err});
    }
    struct stat locked {};
    if (::fstat(lock_fd, &locked) == 0 && linux_util::is_same_file(lock_path, locked)) break;
    ::close(lock_fd);
    // Attempts count from 0, so the eleventh mismatch ends the loop.
    if (attempt >= 10) return std::unexpected(SocketError{"the lock file " + quoted(lock_path) + " keeps changing", 0});
  }
  // From here the claim owns the lock; an early return releases it.
  std::unique_ptr<SocketPathClaim> claim(new SocketPathClaim(socket_path, lock_fd));

  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return claim;
    return std::unexpected(os_failure("inspect " + quoted(socket_path)));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return std::unexpected(SocketError{"something other than a socket is in the way", EEXIST});
  }
  // Holding the lock does not prove the socket dead, since a server that does not use this lock
  // file could be listening; connecting settles it.
  ORVANE_ASSIGN_OR_RETURN(auto live, socket_is_live(socket_path));
  if (live) return std::unexpected(SocketError{"a server is already listening there", EADDRINUSE});
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(os_failure("remove the socket left behind"));
  }
  return claim;
}

// Call after the socket is bound: a missing path is an error here, and without a seal the
// destructor leaves the socket file behind.
SocketResult<void> SocketPathClaim::seal() {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) return std::unexpected(os_failure("inspect " + quoted(path_)));
  if (!S_ISSOCK(st.st_mode)) return std::unexpected(SocketError{quoted(path_) + " is not a socket", 0});
  // Set before chmod, so that a failed chmod still lets the destructor remove the socket.
  sealed_ = true;
  dev_ = static_cast<std::uint64_t>(st.st_dev);
  ino_ = static_cast<std::uint64_t>(st.st_ino);
  if (::chmod(path_.c_str(), 0600) != 0) return std::unexpected(os_failure("restrict " + quoted(path_)));
  return {};
}

SocketPathClaim::~SocketPathClaim() {
  if (sealed_) {
    struct stat st {};
    // The device and inode must both match, so a socket that someone else has since put at this
    // path stays.
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == dev_ &&
        static_cast<std::uint64_t>(st.st_ino) == ino_) {
      ::unlink(path_.c_str());
    }
  }
  // The descriptor is closed last because closing drops the lock; removing the lock file
  // afterwards could take it from a server that had just locked it.
  if (lock_fd_ >= 0) {
    std::filesystem::path lock_path = path_;
    lock_path += ".server-lock";
    linux_util::remove_if_same_file(lock_path, lock_fd_);
    ::close(lock_fd_);
  }
}

}  // namespace orvane::platform
