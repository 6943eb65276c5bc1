// Fixtures of the tray, hotkey and notification tests: an application state on a fake shell
// with a main window and the tray icon in place, and a time zone set for one scope. For tests
// only, used from the test's own thread.
#pragma once

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "core/test_state.h"
#include "platform/fake/fake_shell.h"
#include "shell/startup.h"

namespace orvane::testing {

// Sets TZ for the scope (the local time zone of localtime_r and mktime) and restores it after.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz.c_str(), 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// A state whose shell is a FakeShell holding a hidden main window and the tray icon.
struct TrayTest {
  std::shared_ptr<platform::fake::FakeShell> shell = std::make_shared<platform::fake::FakeShell>();
  TestState state;

  explicit TrayTest(TestState::Options options = {}) : state(with_shell(std::move(options), shell)) {
    shell->add_window({.label = "main"});
    platform::TraySpec spec;
    spec.id = std::string(shell::kTrayId);
    (void)shell->create_tray(std::move(spec));
    shell->clear_calls();
  }

  void set(std::string_view key, nlohmann::json value) {
    ASSERT_TRUE(set_setting(state->store, key, std::move(value)));
  }

  // Runs what was handed to the main loop; the tray as it then is.
  platform::TraySpec tray() {
    shell->run_posted();
    return *shell->tray();
  }

 private:
  static TestState::Options with_shell(TestState::Options options, std::shared_ptr<platform::fake::FakeShell> shell) {
    options.shell = std::move(shell);
    return options;
  }
};

}  // namespace orvane::testing
