/*
 * Drives the three link and folder commands through a real application state whose desktop is a
 * fake shell, so nothing opens on screen. A test passes a command's coroutine to the fixture's
 * run, which blocks until the answer is there, and then compares that answer with what the fake
 * recorded. The fake keeps its record and its injected failures for the length of one test, so
 * later checks in a test build on earlier calls.
 */
#include "shell/links.h"

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "core/test_temp_dir.h"
#include "platform/fake/fake_shell.h"

namespace orvane::shell {
namespace {

using nlohmann::json;
using platform::fake::FakeShell;

// Member order matters: members are destroyed in reverse, so the state goes before the shell, the
// runtime and the temporary folder it was built on.
struct Links : ::testing::Test {
  orvane::testing::TempDir dir;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(RuntimeOptions{.workers = 1});
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::unique_ptr<AppState> state;

  Links() {
    AppStateDeps deps;
    deps.runtime = runtime;
    deps.shell = shell;
    state = std::make_unique<AppState>(DataDirs{dir / "local", dir / "machine"}, deps);
  }
  // The destructor's body runs before any member is destroyed, so the runtime is shut down while
  // the state its tasks refer to still exists.
  ~Links() override { runtime->shutdown(); }

  Result<json> run(asio::awaitable<Result<json>> task) { return runtime->block_on(std::move(task)); }
};

// Expected: the address opened, or the error's code and the start of its message.
struct Outcome {
  std::optional<std::string> opened;
  std::string code{};
  std::string message_prefix{};
};

// Returns void because ASSERT macros need that; a failed one leaves only this helper, and the
// caller's loop goes on with its next row.
void expect_outcome(const Result<json>& r, FakeShell& shell, const Outcome& want) {
  if (want.opened) {
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, json(nullptr));
    ASSERT_FALSE(shell.opened_uris().empty());
    // Compares only the newest address, so it must run right after the call it judges.
    EXPECT_EQ(shell.opened_uris().back(), *want.opened);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, want.code);
    EXPECT_TRUE(r.error().message.starts_with(want.message_prefix)) << r.error().message;
  }
}

TEST_F(Links, ExternalOpensOnlyHttpsInNormalisedForm) {
  struct Case {
    std::string url;
    Outcome want;
  };
  const std::vector<Case> cases{
      {"https://Docs.Example.COM", {"https://docs.example.com/"}},
      {"HTTPS://example.com/Path?q=A#Frag", {"https://example.com/Path?q=A#Frag"}},
      {"https://any.host.example:8443/x", {"https://any.host.example:8443/x"}},
      {"http://example.com/", {std::nullopt, "E-SYS-002", "only https links can be opened"}},
      {"file:///etc/passwd", {std::nullopt, "E-SYS-002", "only https links can be opened"}},
      {"mailto:someone@example.com", {std::nullopt, "E-SYS-002", "only https links can be opened"}},
      {"example.com", {std::nullopt, "E-SYS-002", "bad URL: "}},
      {"https://exa mple.com/", {std::nullopt, "E-SYS-002", "bad URL: "}},
      {"", {std::nullopt, "E-SYS-002", "bad URL: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    expect_outcome(run(platform_open_external(*state, c.url)), *shell, c.want);
  }
  EXPECT_EQ(shell->opened_uris().size(), 3u);  // refused addresses never reach the desktop

  // Set after the count above; the address is valid, so the error can come only from the desktop.
  shell->fail(FakeShell::Op::open_uri, "no handler for https");
  auto r = run(platform_open_external(*state, "https://example.com"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), AppError::make("E-SYS-003", "open browser: no handler for https"));
}

TEST_F(Links, OpenWebResolvesTheTwoSitesOnly) {
  struct Case {
    std::string target;
    std::optional<std::string> next;
    Outcome want;
  };
  const std::vector<Case> cases{
      {"orvane", std::nullopt, {"https://orvane.app/"}},
      {"orvane.app", "/download", {"https://orvane.app/download"}},
      {"halvix", "news/today", {"https://halvix.app/news/today"}},
      {"halvix.app", "", {"https://halvix.app/"}},
      {"https://orvane.app/p/q?x=1&y=2#top", std::nullopt, {"https://orvane.app/p/q?x=1&y=2"}},
      {"https://HALVIX.app", std::nullopt, {"https://halvix.app/"}},
      {"https://orvane.app/ignored", "/kept?z=1", {"https://orvane.app/kept?z=1"}},
      {"https://evil.example/",
       std::nullopt,
       {std::nullopt, "E-SYS-002", "openWeb only opens halvix.app and orvane.app"}},
      {"https://orvane.app.evil.example/", std::nullopt, {std::nullopt, "E-SYS-002", "openWeb only opens"}},
      {"https://exa mple/", std::nullopt, {std::nullopt, "E-SYS-002", "Bad hostname"}},
      {"Orvane", std::nullopt, {std::nullopt, "E-SYS-002", "unknown web target \"Orvane\""}},
      {"http://orvane.app/", std::nullopt, {std::nullopt, "E-SYS-002", "unknown web target \"http://orvane.app/\""}},
      // A next that would leave the site, or smuggle in anything else, is refused.
      {"orvane", "/a b", {std::nullopt, "E-SYS-002", "next must not contain white space or control characters"}},
      {"orvane", "/a\r\nb", {std::nullopt, "E-SYS-002", "next must not contain"}},
      {"orvane", "\t/x", {std::nullopt, "E-SYS-002", "next must not contain"}},
      {"orvane", "@evil.example/", {"https://orvane.app/@evil.example/"}},
      {"orvane", "//evil.example/", {"https://orvane.app//evil.example/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.next.value_or("(none)"));
    expect_outcome(run(platform_open_web(*state, c.target, c.next)), *shell, c.want);
  }
}

TEST_F(Links, PickFolderStartsWhereItCanAndReportsCancel) {
  // No picked folder stands for a cancel, which is a successful null and not an error.
  shell->set_picked_folder(std::nullopt);
  EXPECT_EQ(run(platform_pick_folder(*state, (dir / "missing").string())), json(nullptr));
  shell->set_picked_folder("/home/user/Apps");
  EXPECT_EQ(run(platform_pick_folder(*state, dir.path().string())), json("/home/user/Apps"));
  EXPECT_EQ(run(platform_pick_folder(*state, std::nullopt)), json("/home/user/Apps"));
  // A missing start folder is dropped, an existing one is handed to the picker.
  EXPECT_EQ(shell->calls(), (std::vector<std::string>{"pick -", "pick " + dir.path().string(), "pick -"}));

  // Unlike a cancel, a failing dialog is an error, and its text passes through without a prefix
  // such as "open browser: ".
  shell->fail(FakeShell::Op::pick_folder, "dialog failed");
  auto r = run(platform_pick_folder(*state, std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), AppError::make("E-SYS-003", "dialog failed"));
}

}  // namespace
}  // namespace orvane::shell
