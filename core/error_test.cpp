#include "core/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(AppErrorTest, DisplayAndDebugForms) {
  auto e = AppError::make("E-SYS-002", "invalid settings key");
  EXPECT_EQ(e.display(), "E-SYS-002: invalid settings key");
  EXPECT_EQ(e.debug(), R"(AppError { code: "E-SYS-002", message: "invalid settings key" })");
  EXPECT_EQ(AppError::from_texts("E-SET-010", "x"), AppError::make("E-SET-010", "x"));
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
  for (auto c : {Case{3, static_cast<std::int32_t>(0x80070003u)},
                 Case{0x12345, static_cast<std::int32_t>(0x80072345u)},
                 Case{static_cast<std::int32_t>(0x80004005u), static_cast<std::int32_t>(0x80004005u)},
                 Case{0, 0}}) {
    EXPECT_EQ(hresult_from_win32(c.code), c.hresult) << c.code;
  }

  HresultMessageLookup lookup = [](std::int32_t hr) -> std::optional<std::string> {
    if (hr == static_cast<std::int32_t>(0x80070003u)) return "The system cannot find the path specified.\r\n";
    return std::nullopt;
  };
  auto e = win32_error("GetDiskFreeSpaceExW", 3, lookup);
  EXPECT_EQ(e.code, "E-SYS-003");
  EXPECT_EQ(e.message, "GetDiskFreeSpaceExW: The system cannot find the path specified. (0x80070003)");
  EXPECT_EQ(win32_error("X", 1223, lookup).message, "X: 0x800704C7");
  EXPECT_EQ(win32_error("X", 1223).message, "X: 0x800704C7");
}

}  // namespace
}  // namespace orvane
