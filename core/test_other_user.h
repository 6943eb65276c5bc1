// Running a piece of a test as another, unprivileged local user (tests only): what a second
// account on the same computer could do to the launcher's user.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

namespace orvane::testing {

// The unprivileged user the tests act as ("nobody").
inline constexpr uid_t kOtherUser = 65534;

// Runs `body` (returning an exit status) in a child process that has become kOtherUser, with
// no supplementary groups, and gives the child's exit status (-1 when it did not exit
// normally). Nothing when this process cannot change users (it does not run as root).
template <class Body>
std::optional<int> run_as_other_user(Body&& body) {
  if (::geteuid() != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(125);
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace orvane::testing
