#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/test_temp_dir.h"
#include "platform/linux/testdata/hex_line.h"

extern char** environ;

namespace orvane::platform {
namespace {

using orvane::testing::TempDir;

// A running helper process with its standard output readable line by line.
struct Helper {
  pid_t pid = -1;
  int out = -1;
  std::string buffered;

  ~Helper() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }

  // The next line, or nothing after 60 s or at the end of the output.
  std::optional<std::string> line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      if (auto nl = buffered.find('\n'); nl != std::string::npos) {
        std::string l = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return l;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered.append(buf, static_cast<std::size_t>(n));
    }
  }

  int wait_exit() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

std::unique_ptr<Helper> spawn_helper(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<std::string> all{ORVANE_INSTANCE_HELPER};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto h = std::make_unique<Helper>();
  int rc = ::posix_spawn(&h->pid, ORVANE_INSTANCE_HELPER, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  h->out = fds[0];
  if (rc != 0) h->pid = -1;
  return h;
}

int run_helper(const std::vector<std::string>& args) { return spawn_helper(args)->wait_exit(); }

using orvane::testing::hex_line;

// What an in-process primary was handed and what problems it reported; waits for either.
struct Served {
  void serve(PrimaryInstance& primary) {
    primary.serve(
        [this](std::vector<std::string> a) {
          std::lock_guard lk(mu);
          handed.push_back(std::move(a));
          cv.notify_all();
        },
        [this](std::string p) {
          std::lock_guard lk(mu);
          problems.push_back(std::move(p));
          cv.notify_all();
        });
  }
  // Waits (at most `limit`) until `done` holds, under the lock.
  template <class Done>
  bool wait(Done done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, done);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> handed;
  std::vector<std::string> problems;
};

TEST(SingleInstance, SecondProcessHandsItsArgumentsToTheFirstAndEndsWithZero) {
  TempDir dir;
  const std::string socket = (dir.path() / "launcher.sock").string();
  auto primary = spawn_helper({socket, "serve", "2"});
  ASSERT_EQ(primary->line(), "primary");

  // Any bytes survive: blanks, line feeds, an empty argument, bytes that are not UTF-8.
  const std::vector<std::string> odd{"--background", "orvane://auth?code=1", "", "a b\nc", "\xff\xfe\x01"};
  std::vector<std::string> send{socket, "send"};
  send.insert(send.end(), odd.begin(), odd.end());
  EXPECT_EQ(run_helper(send), 0);
  std::vector<std::string> expected{"/prog"};
  expected.insert(expected.end(), odd.begin(), odd.end());
  EXPECT_EQ(primary->line(), hex_line(expected));

  EXPECT_EQ(run_helper({socket, "send"}), 0);
  EXPECT_EQ(primary->line(), hex_line({"/prog"}));
  EXPECT_EQ(primary->wait_exit(), 0);
}

TEST(SingleInstance, TheLockGoesWithItsHolderAndAStaleSocketIsReplaced) {
  TempDir dir;
  const std::string socket = (dir.path() / "launcher.sock").string();
  {
    auto primary = spawn_helper({socket, "serve", "5"});
    ASSERT_EQ(primary->line(), "primary");
    ::kill(primary->pid, SIGKILL);  // no clean-up: the hand-off socket stays behind
    primary->wait_exit();
  }
  ASSERT_TRUE(std::filesystem::exists(socket + ".handoff"));
  // Nobody holds the lock now: this process becomes the primary itself.
  EXPECT_EQ(run_helper({socket, "send", "x"}), 3);

  auto next = spawn_helper({socket, "serve", "1"});
  ASSERT_EQ(next->line(), "primary");
  EXPECT_EQ(run_helper({socket, "send", "y"}), 0);
  EXPECT_EQ(next->line(), hex_line({"/prog", "y"}));
}

TEST(SingleInstance, InProcessPrimaryRefusesAPeerOfAnotherUser) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto socket = dir.path() / "launcher.sock";
  auto instance = unix_single_instance(socket);
  auto claim = instance->claim({"/prog"});
  ASSERT_TRUE(claim.has_value()) << claim.error().message;
  ASSERT_TRUE(claim->primary);

  Served served;
  served.serve(*claim->primary);

  // Let anybody reach the socket, so that only the peer check stands in the way.
  const std::string handoff = socket.string() + ".handoff";
  ASSERT_EQ(::chmod(handoff.c_str(), 0666), 0);
  const char frame[] = {'O', 'V', 'H', '1', 1, 0, 0, 0, 1, 0, 0, 0, 'z'};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, handoff.c_str(), handoff.size());

  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    if (::send(fd, frame, sizeof frame, MSG_NOSIGNAL) < 0) ::_exit(0);  // closed on us: refused
    char ack = 0;
    ::_exit(::recv(fd, &ack, 1, 0) == 1 ? 12 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  ASSERT_TRUE(served.wait([&] { return !served.problems.empty(); }));
  {
    std::lock_guard lk(served.mu);
    EXPECT_NE(served.problems.front().find("uid 65534"), std::string::npos) << served.problems.front();
    EXPECT_TRUE(served.handed.empty());
  }
  claim->primary.reset();  // its thread ends before `served` goes
}

TEST(SingleInstance, ATricklingHandOffHoldsUpNoOtherAndIsDroppedAtItsDeadline) {
  TempDir dir;
  const auto socket = dir.path() / "launcher.sock";
  auto claim = unix_single_instance(socket)->claim({"/prog"});
  ASSERT_TRUE(claim.has_value()) << claim.error().message;
  ASSERT_TRUE(claim->primary);
  Served served;
  served.serve(*claim->primary);

  // Clients that send the start of a hand-off (one argument of 1 MiB) and then one byte now and
  // then, and one that sends nothing at all.
  const std::string handoff = socket.string() + ".handoff";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, handoff.c_str(), handoff.size());
  std::vector<int> tricklers;
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (i > 0) {
      const char start[] = {'O', 'V', 'H', '1', 1, 0, 0, 0, 0, 0, 0x10, 0};
      ASSERT_EQ(::send(fd, start, sizeof start, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof start));
    }
    tricklers.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (std::size_t i = 1; i < tricklers.size(); ++i) ::send(tricklers[i], "x", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // A second launch meanwhile is handed over as at any other time.
  auto second = unix_single_instance(socket)->claim({"/prog", "orvane://launch/app1"});
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_TRUE(second->handed_over);
  ASSERT_TRUE(served.wait([&] { return !served.handed.empty(); }));
  // Each stalled one is dropped once its time is up, trickle as it may.
  ASSERT_TRUE(served.wait([&] { return served.problems.size() >= 3; }));
  {
    std::lock_guard lk(served.mu);
    EXPECT_EQ(served.handed.front(), (std::vector<std::string>{"/prog", "orvane://launch/app1"}));
    for (const auto& p : served.problems) EXPECT_NE(p.find("hand-off stalled"), std::string::npos) << p;
  }
  done = true;
  trickle.join();
  for (int fd : tricklers) {
    char buf[8];
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0) << "the launcher closes a dropped hand-off";
    ::close(fd);
  }
  claim->primary.reset();  // its thread ends before `served` goes
}

TEST(SingleInstance, RefusesAFolderOfAnotherUserAndAFileWhereTheSocketGoes) {
  TempDir dir;
  const auto foreign = dir.path() / "foreign";
  std::filesystem::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  auto claim = unix_single_instance(foreign / "launcher.sock")->claim({"/prog"});
  ASSERT_FALSE(claim.has_value());
  EXPECT_NE(claim.error().message.find("belongs to another user"), std::string::npos) << claim.error().message;

  const auto socket = dir.path() / "launcher.sock";
  std::filesystem::create_directory(socket.string() + ".handoff");
  claim = unix_single_instance(socket)->claim({"/prog"});
  ASSERT_FALSE(claim.has_value());
  EXPECT_NE(claim.error().message.find("is not a socket"), std::string::npos) << claim.error().message;
}

}  // namespace
}  // namespace orvane::platform

#include "platform/local_socket.h"

namespace orvane::platform {
namespace {

// The launcher holds the single-instance claim and then starts its application server on the
// same socket path: the two must not share a lock file.
TEST(SingleInstanceTogether, TheApplicationServerCanClaimTheSocketOfTheOneLauncher) {
  TempDir dir;
  const auto socket = dir.path() / "orvane.launcher.test";
  auto instance = unix_single_instance(socket);
  auto claim = instance->claim({"orvane"});
  ASSERT_TRUE(claim.has_value()) << claim.error().message;
  ASSERT_TRUE(claim->primary);

  auto server = SocketPathClaim::claim(socket);
  EXPECT_TRUE(server.has_value());
}

}  // namespace
}  // namespace orvane::platform
