// Where the launcher's socket goes when the session names no runtime folder: another user who
// makes the shared folder first must not keep the launcher from starting.
#include "platform/local_socket.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/test_temp_dir.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempDir;

constexpr unsigned kNobody = 65534;

// Runs `step` in a child that has become the unprivileged user; true when it returned true.
template <class Step>
bool as_nobody(Step step) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    ::_exit(step() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(RuntimeFolder, TheSessionsFolderThenTheSharedOneUnlessAnotherUserGotThereFirst) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // the other user must reach the shared root
  const RuntimeRoots roots{dir / "run-user", dir / "tmp"};
  fs::create_directories(roots.run_user);
  fs::create_directories(roots.tmp);
  ::chmod(roots.tmp.c_str(), 01777);  // as /tmp: everybody may make folders there
  const unsigned me = ::getuid();
  const fs::path fallback = dir / "data" / "run";
  const fs::path shared = roots.tmp / ("orvane-" + std::to_string(me));

  // Nothing there yet: the shared folder, made later by the socket's claim.
  auto chosen = private_runtime_folder(me, fallback, roots);
  EXPECT_EQ(chosen.folder, shared);
  EXPECT_EQ(chosen.notice, "");

  // Another user makes it first: the launcher still starts, in its private folder, and says why.
  ASSERT_TRUE(as_nobody([&] { return ::mkdir(shared.c_str(), 0777) == 0; }));
  chosen = private_runtime_folder(me, fallback, roots);
  EXPECT_EQ(chosen.folder, fallback);
  EXPECT_EQ(chosen.notice, "\"" + shared.string() +
                               "\" belongs to another user (uid 65534); the launcher keeps its socket in \"" +
                               fallback.string() + "\"");

  // A link there (to a folder of ours, even) is not taken either.
  fs::remove(shared);
  fs::create_directory(dir / "mine");
  fs::create_directory_symlink(dir / "mine", shared);
  chosen = private_runtime_folder(me, fallback, roots);
  EXPECT_EQ(chosen.folder, fallback);
  EXPECT_NE(chosen.notice.find("is a link"), std::string::npos) << chosen.notice;

  // Our own folder there is taken.
  fs::remove(shared);
  fs::create_directory(shared);
  EXPECT_EQ(private_runtime_folder(me, fallback, roots).folder, shared);

  // The session's folder that the system made comes first, when it is ours alone.
  const fs::path session = roots.run_user / std::to_string(me);
  fs::create_directory(session);
  ::chmod(session.c_str(), 0755);
  EXPECT_EQ(private_runtime_folder(me, fallback, roots).folder, shared);
  ::chmod(session.c_str(), 0700);
  EXPECT_EQ(private_runtime_folder(me, fallback, roots).folder, session);
  ::chown(session.c_str(), kNobody, kNobody);
  EXPECT_EQ(private_runtime_folder(me, fallback, roots).folder, shared);
}

}  // namespace
}  // namespace orvane::platform
