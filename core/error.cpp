/*
 * Builds the error records and the texts in them. The wrappers join a context and a description
 * with a colon and pick the code: the I/O code for files and JSON, the system code for system
 * calls and Win32 results. POSIX numbers get their words from os_error_text, while win32_error
 * first turns its code into an HRESULT and then asks the caller's lookup.
 */
#include "core/error.h"

#include <cstring>

#include <fmt/format.h>

#include "core/error_codes.h"
#include "core/text.h"

namespace orvane {

AppError AppError::make(std::string_view code, std::string message) {
  return AppError{std::string(code), std::move(message)};
}

AppError AppError::from_texts(std::string_view code, std::string_view message) {
  return AppError{std::string(code), std::string(message)};
}

std::string AppError::display() const { return code + ": " + message; }

std::string AppError::debug() const {
  return "AppError { code: " + quote_text(code) + ", message: " + quote_text(message) + " }";
}

std::ostream& operator<<(std::ostream& os, const AppError& e) { return os << e.display(); }

std::string os_error_text(int errnum) {
  // A buffer per call keeps threads from overwriting each other's text.
  char buf[256];
  // GNU strerror_r returns the text (possibly a static string, not buf).
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

std::string os_error_text(const std::error_code& ec) {
  // Only these categories hold errno values; a number from another one would get the words of an
  // unrelated error.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

AppError io_error(std::string_view context, const std::error_code& ec) {
  return AppError::make(codes::kIo, fmt::format("{}: {}", context, os_error_text(ec)));
}

AppError io_error_errno(std::string_view context, int errnum) {
  return AppError::make(codes::kIo, fmt::format("{}: {}", context, os_error_text(errnum)));
}

AppError io_error_text(std::string_view context, std::string_view description) {
  return AppError::make(codes::kIo, fmt::format("{}: {}", context, description));
}

AppError json_error(std::string_view context, std::string_view json_text) {
  return AppError::make(codes::kIo, fmt::format("{}: {}", context, json_text));
}

AppError system_error(std::string_view context, const std::error_code& ec) {
  return AppError::make(codes::kSystem, fmt::format("{}: {}", context, os_error_text(ec)));
}

AppError system_error_errno(std::string_view context, int errnum) {
  return AppError::make(codes::kSystem, fmt::format("{}: {}", context, os_error_text(errnum)));
}

std::int32_t hresult_from_win32(std::int64_t code) {
  auto as32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(code & 0xFFFFFFFF));
  // Zero and codes that are already HRESULTs (top bit set, so negative) pass through. A larger
  // positive code keeps its low 16 bits: 0x12345 gives 0x80072345.
  if (as32 <= 0) return as32;
  return static_cast<std::int32_t>(0x80070000u | (static_cast<std::uint32_t>(as32) & 0xFFFFu));
}

std::string win32_error_text(std::int32_t hresult, const HresultMessageLookup& lookup) {
  std::string hex = fmt::format("0x{:08X}", static_cast<std::uint32_t>(hresult));
  std::optional<std::string> text;
  // Calling an empty std::function throws, hence the test.
  if (lookup) text = lookup(hresult);
  if (!text) return hex;
  std::string t = *text;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n')) {
    t.pop_back();
  }
  // A text of white space alone counts as no text, so the message never starts with an empty
  // description.
  if (t.empty()) return hex;
  return fmt::format("{} ({})", t, hex);
}

AppError win32_error(std::string_view context, std::int64_t code, const HresultMessageLookup& lookup) {
  return AppError::make(codes::kSystem,
                        fmt::format("{}: {}", context, win32_error_text(hresult_from_win32(code), lookup)));
}

}  // namespace orvane
