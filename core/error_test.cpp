/*
 * Pins the exact texts and codes of the error helpers, then the propagation macros in plain
 * functions and in coroutines. The macro tests share Step, whose counter shows whether a step
 * after a failure was skipped and whether a macro evaluated its expression once. Small helper
 * functions hold the macros because these return from the function around them.
 */
#include "core/error.h"

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error_codes.h"
#include "core/runtime.h"

namespace orvane {
namespace {

TEST(AppErrorTest, DisplayAndDebugForms) {
  auto e = AppError::make("E-SYS-002", "invalid settings key");
  EXPECT_EQ(e.display(), "E-SYS-002: invalid settings key");
  EXPECT_EQ(e.debug(), R"(AppError { code: "E-SYS-002", message: "invalid settings key" })");
  EXPECT_EQ(AppError::from_texts("E-SET-010", "x"), AppError::make("E-SET-010", "x"));
  // The message holds quotes, a backslash, byte 1 and a newline; each comes out as an escape, so
  // the debug form stays on one line.
  EXPECT_EQ(AppError::make("E-SYS-001", "bad \"k\\\x01\n").debug(),
            R"(AppError { code: "E-SYS-001", message: "bad \"k\\\u{1}\n" })");
}

TEST(AppErrorTest, IoAndSystemWrappersCarryTheErrnoText) {
  auto e = io_error_errno("write", EACCES);
  EXPECT_EQ(e.code, "E-SYS-001");
  EXPECT_EQ(e.message, "write: Permission denied (os error 13)");

  auto s = system_error(std::string("statvfs /x"), std::error_code(ENOENT, std::generic_category()));
  EXPECT_EQ(s.code, "E-SYS-003");
  EXPECT_EQ(s.message, "statvfs /x: No such file or directory (os error 2)");

  EXPECT_EQ(io_error_text("read /a", "stream did not contain valid UTF-8").message,
            "read /a: stream did not contain valid UTF-8");
  EXPECT_EQ(json_error("parse /a", "line 1 column 2").code, "E-SYS-001");
}

TEST(AppErrorTest, Win32CodesBecomeHresultsAndText) {
  struct Case {
    std::int64_t code;
    std::int32_t hresult;
  };
  // In order: a plain code, one wider than 16 bits that loses its leading 1, an HRESULT that stays
  // as it is, and zero.
  for (auto c : {Case{3, static_cast<std::int32_t>(0x80070003u)}, Case{0x12345, static_cast<std::int32_t>(0x80072345u)},
                 Case{static_cast<std::int32_t>(0x80004005u), static_cast<std::int32_t>(0x80004005u)}, Case{0, 0}}) {
    EXPECT_EQ(hresult_from_win32(c.code), c.hresult) << c.code;
  }

  // Knows a single code, and its text ends in a line break so that the trimming is tested too.
  HresultMessageLookup lookup = [](std::int32_t hr) -> std::optional<std::string> {
    if (hr == static_cast<std::int32_t>(0x80070003u)) return "The system cannot find the path specified.\r\n";
    return std::nullopt;
  };
  auto e = win32_error("GetDiskFreeSpaceExW", 3, lookup);
  EXPECT_EQ(e.code, "E-SYS-003");
  EXPECT_EQ(e.message, "GetDiskFreeSpaceExW: The system cannot find the path specified. (0x80070003)");
  // 1223 is 0x4C7. A lookup that finds nothing and no lookup at all must both give the bare
  // number.
  EXPECT_EQ(win32_error("X", 1223, lookup).message, "X: 0x800704C7");
  EXPECT_EQ(win32_error("X", 1223).message, "X: 0x800704C7");
}

// A step that either gives `value` or fails with `code`, and counts how often it ran.
struct Step {
  int runs = 0;
  // The value is move-only, so a macro that copied the result instead of moving it would not
  // compile.
  Result<std::unique_ptr<int>> operator()(int value, const char* code = nullptr) {
    ++runs;
    if (code != nullptr) return fail(code, "step " + std::to_string(value));
    return std::make_unique<int>(value);
  }
};

Status check(bool ok) {
  if (!ok) return fail(codes::kBadArgument, "refused");
  return {};
}

// Adds two steps' values; stops at the first failure.
Result<int> add(Step& step, const char* first_code, const char* second_code) {
  // The three uses cover a target declared with auto, one declared with its type and one that
  // already exists. They share a scope, so each needs its own temporary name, which __COUNTER__
  // supplies.
  ORVANE_ASSIGN_OR_RETURN(auto first, step(1, first_code));
  int second = 0;
  ORVANE_ASSIGN_OR_RETURN(std::unique_ptr<int> held, step(2, second_code));
  ORVANE_ASSIGN_OR_RETURN(second, Result<int>(*held));
  return *first + second;
}

Status guarded(Step& step, bool ok, const char* code) {
  ORVANE_TRY(check(ok));
  // ORVANE_TRY also takes a result that carries a value and drops the value.
  ORVANE_TRY(step(3, code));
  return {};
}

asio::awaitable<Result<int>> add_later(Runtime& rt, Step& step, const char* code) {
  // The lambda borrows step and code. Both stay alive because this coroutine is suspended until
  // the blocking call has finished.
  ORVANE_CO_ASSIGN_OR_RETURN(auto first, co_await rt.spawn_blocking([&] { return step(4, code); }));
  ORVANE_CO_TRY(check(*first == 4));
  co_return *first + 1;
}

TEST(AppErrorTest, PropagationMacrosReturnTheFirstFailureAndRunEachStepOnce) {
  struct Case {
    const char* first_code;
    const char* second_code;
    Result<int> expected;
    int runs;
  };
  // The last column counts runs: a failing first step leaves the second unrun (1), while a failing
  // second step has run both (2).
  const Case cases[] = {
      {nullptr, nullptr, 3, 2},
      {codes::kIo, nullptr, fail(codes::kIo, "step 1"), 1},
      {nullptr, codes::kDiskFull, fail(codes::kDiskFull, "step 2"), 2},
  };
  for (const auto& c : cases) {
    Step step;
    EXPECT_EQ(add(step, c.first_code, c.second_code), c.expected) << c.first_code << c.second_code;
    EXPECT_EQ(step.runs, c.runs);
  }

  Step step;
  EXPECT_EQ(guarded(step, false, nullptr), Status(fail(codes::kBadArgument, "refused")));
  // The refused check returned before the step was reached.
  EXPECT_EQ(step.runs, 0);
  EXPECT_EQ(guarded(step, true, codes::kSystem), Status(fail(codes::kSystem, "step 3")));
  EXPECT_TRUE(guarded(step, true, nullptr));
  // One run for the failing call and one for the successful call.
  EXPECT_EQ(step.runs, 2);
}

TEST(AppErrorTest, CoroutineFormsReturnWithCoReturn) {
  Runtime rt(RuntimeOptions{.workers = 2});
  Step step;
  EXPECT_EQ(rt.block_on(add_later(rt, step, nullptr)), 5);
  EXPECT_EQ(rt.block_on(add_later(rt, step, codes::kJobState)), Result<int>(fail(codes::kJobState, "step 4")));
  // One run per call, the failed one included, so the coroutine macro does not evaluate its
  // expression again to fetch the error.
  EXPECT_EQ(step.runs, 2);
}

}  // namespace
}  // namespace orvane
