// The credential commands against a real Secret Service: a gnome-keyring daemon in a session
// bus of this test's own (dbus-run-session), unlocked with an empty password, its keyrings in
// a temporary folder. The outer test starts the session and runs this program's
// KeyringSession tests inside it.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/credentials.h"
#include "link/test_support.h"

namespace orvane::link {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::shown;
using ::testing::StartsWith;

// The shell's own lookup answers the question, and exit status 0 means found. The name goes into
// the command unquoted, so pass plain program names.
bool on_path(const char* program) {
  std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The script sets this variable for the inner run. It splits the program in two: KeyringTest cases
// run without it, KeyringSession cases with it.
bool in_keyring_session() { return ::getenv("ORVANE_KEYRING_SESSION") != nullptr; }

// GLib's D-Bus threads lock with primitives ThreadSanitizer cannot see, so it reports races
// inside GLib that are none.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
// A constant instead of conditional test code, so the tests are compiled in every build and
// skipped at run time.
constexpr bool kThreadSanitizer = false;
#endif

// Must equal the status the script exits with when the daemon does not start; the outer test turns
// it into a skip instead of a failure.
constexpr int kCannotRun = 77;

// Runs `command` with sh, standard input empty; (exit status, output).
std::pair<int, std::string> run_shell(const std::string& command) {
  std::string output;
  // Standard error joins the output, so the inner run's failures can be shown by the outer test. A
  // command that reads standard input sees its end at once and cannot hang.
  FILE* p = ::popen((command + " </dev/null 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) output.append(buf.data(), n);
  int status = ::pclose(p);
  // A command ended by a signal has no exit status and is reported as -1, which matches neither
  // success nor a skip.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(KeyringTest, CredentialCommandsWorkAgainstTheSessionsSecretService) {
  if (in_keyring_session()) GTEST_SKIP() << "runs the session; inside it only KeyringSession tests run";
  if (kThreadSanitizer) GTEST_SKIP() << "GLib's own locking is invisible to ThreadSanitizer";
  if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon")) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
  }
  orvane::testing::TempDir home;
  // The script receives the temporary folder as $1 and this program as $2. HOME and the XDG
  // folders are moved there before the daemon starts, which keeps the user's own keyrings out of
  // the test. The single newline piped to the daemon is the empty password.
  const std::string script = R"(
export HOME="$1" XDG_DATA_HOME="$1/data" XDG_RUNTIME_DIR="$1/run" XDG_CONFIG_HOME="$1/config"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
if ! out=$(printf '\n' | gnome-keyring-daemon --unlock --components=secrets 2>&1); then
  echo "gnome-keyring-daemon did not start: $out"
  exit 77
fi
eval "$out"
ORVANE_KEYRING_SESSION=1 exec "$2" --gtest_filter='KeyringSession.*' --gtest_brief=0
)";
  // The link is resolved here because inside the shell "/proc/self" would name the shell's
  // process.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Wraps a text in single quotes for sh. A quote inside closes the string, adds an escaped quote
  // and opens it again: it's becomes 'it'\''s'. The script needs this, as it contains single
  // quotes itself.
  auto quote = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  // After "sh -c <script>" the next word becomes $0, so the extra "sh" is needed for the folder
  // and the program to arrive as $1 and $2.
  auto [status, output] = run_shell("dbus-run-session -- sh -c " + quote(script) + " sh " +
                                    quote(home.path().string()) + " " + quote(self));
  if (status == kCannotRun) GTEST_SKIP() << output;
  EXPECT_EQ(status, 0) << output;
  // Status 0 alone would also be given by a run whose tests were all skipped. The count must
  // follow the number of KeyringSession tests.
  EXPECT_THAT(output, HasSubstr("[  PASSED  ] 2 tests"));
}

// Tests that need the live daemon. In an ordinary run SetUp skips them, so their bodies run only
// when the session variable is set.
class KeyringSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_keyring_session()) GTEST_SKIP() << "runs inside the session started by KeyringTest";
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return f.runtime->block_on(std::move(task));
  }
  testing::StateFixture f;
};

TEST_F(KeyringSession, SecretsRoundTripAndDeleteUnderOneTarget) {
  auto& st = *f.state;
  EXPECT_EQ(shown(run(platform_credential_get(st, "never-set"))), "null");
  EXPECT_EQ(shown(run(platform_credential_delete(st, "never-set"))), "null");

  // Mixes one-, three- and four-byte characters; at 1,011 UTF-16 units it is well within the
  // limit.
  const std::string secret = "s3cr3t \xE2\x9C\x93 " + std::string("\xF0\x9F\x98\x80") + std::string(1000, 'x');
  EXPECT_EQ(shown(run(platform_credential_set(st, "orvane/session", secret))), "null");
  EXPECT_EQ(shown(run(platform_credential_get(st, "session"))), json(secret).dump());
  // The explicit length of 8 keeps the zero byte and what follows it; without it the string would
  // end at "with".
  EXPECT_EQ(shown(run(platform_credential_set(st, "session", std::string("with\0nul", 8)))), "null");
  EXPECT_EQ(shown(run(platform_credential_get(st, "orvane/session"))), R"("with\u0000nul")");
  EXPECT_EQ(shown(run(platform_credential_set(st, "other", "apart"))), "null");

  EXPECT_EQ(shown(run(platform_credential_delete(st, "session"))), "null");
  EXPECT_EQ(shown(run(platform_credential_get(st, "session"))), "null");
  EXPECT_EQ(shown(run(platform_credential_get(st, "other"))), R"("apart")");

  // One unit over the limit. The read below shows that the refused write left "apart" in place.
  auto too_long = run(platform_credential_set(st, "other", std::string(1281, 'a')));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_THAT(too_long.error().message, StartsWith("credential write: Attribute 'password encoded as UTF-16'"));
  EXPECT_EQ(shown(run(platform_credential_get(st, "other"))), R"("apart")");
  EXPECT_EQ(run(platform_credential_get(st, "bad name")).error().code, "E-SYS-002");
}

// Eight writers each store 100 copies of their own letter, 'a' to 'h', under one name. Whichever
// write lands last is acceptable, but a mixture of letters would mean that a secret was torn.
TEST_F(KeyringSession, ConcurrentCommandsEachSeeAWholeSecret) {
  auto& st = *f.state;
  std::vector<JoinHandle<Result<json>>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(
        f.runtime->spawn(platform_credential_set(st, "race", std::string(100, static_cast<char>('a' + i)))));
  }
  // All writes must be finished before the read, or its result could still change.
  for (auto& c : calls) EXPECT_EQ(shown(c.wait()), "null");
  auto value = run(platform_credential_get(st, "race"));
  ASSERT_TRUE(value.has_value()) << value.error();
  std::string text = *value;
  EXPECT_EQ(text, std::string(100, text.at(0)));
}

TEST(KeyringTest, WithoutASecretServiceNothingIsStoredElsewhere) {
  if (in_keyring_session()) GTEST_SKIP() << "needs a process without a session bus";
  if (kThreadSanitizer) GTEST_SKIP() << "GLib's own locking is invisible to ThreadSanitizer";
  orvane::testing::TempDir nowhere;
  const char* old = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied into a string because the pointer from getenv may not survive the setenv below.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  std::string address = "unix:path=" + (nowhere / "no-bus").string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  // With the bus address pointing at a socket that does not exist, all three operations must
  // report an error. The address is put back before the first assertion, since a failed ASSERT
  // leaves the test at once and would leave the variable changed for later tests.
  auto& store = *platform::system_secret_store();
  auto w = write_credential(store, "session", "hunter2-secret");
  auto r = read_credential(store, "session");
  auto d = delete_credential(store, "session");
  if (saved) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ASSERT_FALSE(w.has_value());
  ASSERT_FALSE(r.has_value());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(w.error().code, "E-SYS-003");
  EXPECT_THAT(w.error().message, StartsWith("credential write: Couldn't access platform secure storage: "));
  EXPECT_THAT(w.error().message, ::testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(r.error().message, StartsWith("credential read: Couldn't access platform secure storage: "));
  EXPECT_THAT(d.error().message, StartsWith("credential delete: Couldn't access platform secure storage: "));
  EXPECT_TRUE(std::filesystem::is_empty(nowhere.path()));
}

}  // namespace
}  // namespace orvane::link
