// AppError: the one error record every fallible operation returns; any thread may use it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

namespace orvane {

struct AppError {
  std::string code;
  std::string message;

  // `AppError::new`: the code is in practice a literal, the message is moved in.
  static AppError make(std::string_view code, std::string message);
  static AppError from_texts(std::string_view code, std::string_view message);

  // "<code>: <message>", used in log lines and towards the interface.
  std::string display() const;
  // AppError { code: "...", message: "..." }
  std::string debug() const;

  bool operator==(const AppError&) const = default;
};

std::ostream& operator<<(std::ostream& os, const AppError& e);

template <typename T>
using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

inline std::unexpected<AppError> fail(std::string_view code, std::string message) {
  return std::unexpected(AppError::make(code, std::move(message)));
}
inline std::unexpected<AppError> fail(AppError e) { return std::unexpected(std::move(e)); }

// Propagation. `expr` is a `Result<T>` or `Status`; on failure its `AppError` is returned from
// the enclosing function, whose return type is any `Result<U>` or `Status`.
//   ORVANE_TRY(write_file_atomic(path, text));
//   ORVANE_ASSIGN_OR_RETURN(auto bytes, read_file(path));   // declares `bytes`
//   ORVANE_ASSIGN_OR_RETURN(manifest.exe, read_text(rec, "exe"));   // assigns to an existing target
// The ORVANE_CO_ forms do the same with `co_return` inside a coroutine returning
// `awaitable<Result<U>>`; `expr` may itself hold a `co_await`.
#define ORVANE_TRY(...) ORVANE_TRY_IMPL_(return, ORVANE_ERROR_TMP_(__COUNTER__), __VA_ARGS__)
#define ORVANE_CO_TRY(...) ORVANE_TRY_IMPL_(co_return, ORVANE_ERROR_TMP_(__COUNTER__), __VA_ARGS__)
#define ORVANE_ASSIGN_OR_RETURN(lhs, ...) ORVANE_ASSIGN_IMPL_(return, ORVANE_ERROR_TMP_(__COUNTER__), lhs, __VA_ARGS__)
#define ORVANE_CO_ASSIGN_OR_RETURN(lhs, ...) \
  ORVANE_ASSIGN_IMPL_(co_return, ORVANE_ERROR_TMP_(__COUNTER__), lhs, __VA_ARGS__)

#define ORVANE_ERROR_CAT_(a, b) a##b
#define ORVANE_ERROR_TMP_(n) ORVANE_ERROR_CAT_(orvane_result_, n)
#define ORVANE_TRY_IMPL_(ret, tmp, ...)                        \
  do {                                                         \
    auto tmp = (__VA_ARGS__);                                  \
    if (!tmp) ret ::std::unexpected(::std::move(tmp).error()); \
  } while (false)
#define ORVANE_ASSIGN_IMPL_(ret, tmp, lhs, ...)              \
  auto tmp = (__VA_ARGS__);                                  \
  if (!tmp) ret ::std::unexpected(::std::move(tmp).error()); \
  lhs = ::std::move(*tmp)

// Text of an I/O error that carries a system error number:
// "<system text> (os error N)".
std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& ec);

// "E-SYS-001", "<context>: <I/O error text>".
AppError io_error(std::string_view context, const std::error_code& ec);
AppError io_error_errno(std::string_view context, int errnum);
// An I/O error without a number: its own short description.
AppError io_error_text(std::string_view context, std::string_view description);
// "E-SYS-001", "<context>: <JSON reader or writer text>".
AppError json_error(std::string_view context, std::string_view json_text);
// "E-SYS-003", "<context>: <I/O error text>" for a failed operating-system facility.
AppError system_error(std::string_view context, const std::error_code& ec);
AppError system_error_errno(std::string_view context, int errnum);

// Windows error codes are still part of the data the launcher exchanges (installer exit
// codes, detection results); their text form stays a pure formatter with an injectable
// message lookup (which returns nothing when the code has no text).
using HresultMessageLookup = std::function<std::optional<std::string>(std::int32_t hresult)>;

// A Win32 error n > 0 becomes 0x80070000 | (n & 0xFFFF); a negative value stays as it is.
std::int32_t hresult_from_win32(std::int64_t code);
// "<text without trailing white space> (0xXXXXXXXX)", or "0xXXXXXXXX" without text.
std::string win32_error_text(std::int32_t hresult, const HresultMessageLookup& lookup);
// "E-SYS-003", "<context>: <Windows error text>". Without a lookup no code has a text.
AppError win32_error(std::string_view context, std::int64_t code, const HresultMessageLookup& lookup = {});

}  // namespace orvane
