/*
 * Checks both ways the wait for a shell can end. Each test lets a second thread make a show call
 * that must block, uses a short timeout to see that it does, and then settles the port from the
 * test's own thread, which also built it.
 */
#include "shell/pending_shell.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fake/fake_shell.h"

namespace orvane::shell {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeShell;

TEST(PendingShell, WhatWasAskedBeforeTheShellExistedReachesItInOrder) {
  auto pending = std::make_shared<PendingShellPort>();
  auto real = std::make_shared<FakeShell>();
  real->add_window({.label = "main"});

  // A request's thread emits, posts, then asks for the window: the last call waits.
  std::promise<void> queued;
  auto asked = std::async(std::launch::async, [&] {
    pending->emit_to_pages("platform://first", "1");
    pending->post([] {});
    pending->emit_to_pages("platform://second", "2");
    // Signals that the three queueing calls returned without a shell, so that show is the one call
    // left to block.
    queued.set_value();
    return pending->show("main");
  });
  queued.get_future().wait();
  EXPECT_EQ(asked.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(real->calls().empty());

  pending->attach(real);
  ASSERT_EQ(asked.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(asked.get().has_value());
  EXPECT_EQ(real->calls(), (std::vector<std::string>{"emit platform://first", "emit platform://second", "show main"}));
  // The fake counts posted functions apart from its call list, which is why the post between the
  // two emits does not appear in the list above.
  EXPECT_EQ(real->posted_count(), 1u);

  // Once attached, calls go straight through.
  pending->emit_to_pages("platform://third", "3");
  EXPECT_EQ(pending->is_visible("main"), std::optional<bool>(true));
  EXPECT_EQ(real->page_events().back().name, "platform://third");
}

TEST(PendingShell, WithoutAShellCallsEndWithAClearError) {
  auto pending = std::make_shared<PendingShellPort>();
  pending->emit_to_pages("platform://dropped", "null");
  auto asked = std::async(std::launch::async, [&] { return pending->show("main"); });
  EXPECT_EQ(asked.wait_for(50ms), std::future_status::timeout);

  pending->abandon();
  ASSERT_EQ(asked.wait_for(60s), std::future_status::ready);
  auto shown = asked.get();
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().display(), "E-SYS-003: no desktop shell");
  EXPECT_FALSE(pending->request_exit(0));
  EXPECT_EQ(pending->primary_monitor(), std::nullopt);
  // Starts as true, so that false below proves the callback ran, and ran before ask_confirmation
  // returned.
  bool answered = true;
  pending->ask_confirmation({}, [&](bool confirmed) { answered = confirmed; });
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace orvane::shell
