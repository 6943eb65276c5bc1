/*
 * Looks up the tray's texts by key in a fixed table and fills in their placeholders. English is
 * used only when the language is exactly "en"; any other value, an empty one included, gets
 * Vietnamese. tray_count_text sits on top of the other two functions: it first tries the English
 * singular forms, then falls back to the plain lookup, and fills {n} in either case.
 */
#include "shell/tray_text.h"

#include <array>
#include <utility>

namespace orvane::shell {
namespace {

struct TrayTextEntry {
  std::string_view key;
  std::string_view vi;
  std::string_view en;
};

// The size is part of the type, so a further row needs it raised to compile. The first row with a
// matching key wins. The views point at string literals, which live as long as the program.
constexpr std::array<TrayTextEntry, 26> kTexts{{
    {"tray.tooltip.default", "orvane", "orvane"},
    {"tray.tooltip.unread", "orvane \u2014 {n} thông báo chưa đọc", "orvane \u2014 {n} unread notifications"},
    {"tray.tooltip.update", "orvane \u2014 Có {n} bản cập nhật", "orvane \u2014 {n} updates available"},
    {"tray.tooltip.offline", "orvane \u2014 Đang offline. App đã cài vẫn dùng được.",
     "orvane \u2014 Offline. Installed apps still work."},
    {"tray.tooltip.attention", "orvane \u2014 {reason}. Bấm để xử lý.", "orvane \u2014 {reason}. Click to fix."},
    {"tray.tooltip.paused", "Đang tạm dừng thông báo", "Notifications paused"},
    {"tray.menu.open", "Mở orvane", "Open orvane"},
    {"tray.menu.quick", "Mở nhanh\tCtrl Alt Space", "Quick open\tCtrl Alt Space"},
    {"tray.menu.notifications", "Thông báo", "Notifications"},
    {"tray.menu.cloud", "Cloud", "Cloud"},
    {"tray.menu.credit", "Credit AI", "Credit AI"},
    {"tray.menu.pause", "Tạm dừng thông báo", "Pause notifications"},
    {"tray.menu.pause.1h", "Trong 1 giờ", "For 1 hour"},
    {"tray.menu.pause.tomorrow", "Đến sáng mai", "Until tomorrow morning"},
    {"tray.menu.pause.3d", "Trong 3 ngày", "For 3 days"},
    {"tray.menu.pause.7d", "Trong 7 ngày", "For 7 days"},
    {"tray.menu.resume", "Bật lại thông báo (đang tạm dừng đến {time})", "Resume notifications (paused until {time})"},
    {"tray.menu.settings", "Cài đặt", "Settings"},
    {"tray.menu.report", "Báo cáo sự cố\u2026", "Report a problem\u2026"},
    {"tray.menu.stop", "Dừng tạm thời", "Stop for now"},
    {"tray.stop.title", "Dừng orvane tạm thời?", "Stop orvane for now?"},
    {"tray.stop.desc",
     "Các ứng dụng sau đang cần orvane: {apps}. Dừng bây giờ thì chúng chuyển sang dùng offline và Cloud, Credit AI, "
     "plugin tạm tắt cho đến khi orvane chạy lại.",
     "These apps need orvane: {apps}. If you stop now they switch to offline use, and Cloud, Credit AI and plugins "
     "are off until orvane runs again."},
    {"tray.stop.tasks", "Đang tải {n} mục sẽ tạm dừng.", "{n} downloads will pause."},
    {"tray.stop.note", "orvane tự chạy lại khi bạn mở một ứng dụng hoặc đăng nhập máy tính lần sau.",
     "orvane starts again when you open an app or next sign in to your computer."},
    {"tray.stop.confirm", "Dừng tạm thời", "Stop for now"},
    {"common.cancel", "Hủy", "Cancel"},
}};

// English singular forms of the counting keys, for a count of one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kEnglishOne{{
    {"tray.tooltip.unread", "orvane \u2014 {n} unread notification"},
    {"tray.tooltip.update", "orvane \u2014 {n} update available"},
    {"tray.stop.tasks", "{n} download will pause."},
}};

}  // namespace

std::string tray_count_text(std::string_view language, std::string_view key, std::uint64_t count,
                            std::string_view shown) {
  // `count` only chooses the form and `shown` is what is printed, so a capped "9+" for 12 stays
  // plural. A key without a singular form falls through to the normal text.
  if (language == "en" && count == 1) {
    for (const auto& [one_key, text] : kEnglishOne) {
      if (one_key == key) return fill_placeholder(text, "n", shown);
    }
  }
  return fill_placeholder(tray_text(language, key), "n", shown);
}

std::string tray_text(std::string_view language, std::string_view key) {
  for (const auto& entry : kTexts) {
    if (entry.key == key) return std::string(language == "en" ? entry.en : entry.vi);
  }
  // An unknown key shows up as missing text, not as an error, so a mistyped key has to be caught
  // by looking at the result.
  return {};
}

// Replaces every {name} in the text and leaves other braces alone. With n as "3", "{n} of {n} {m}
// {n" becomes "3 of 3 {m} {n".
std::string fill_placeholder(std::string_view text, std::string_view name, std::string_view value) {
  const std::string token = "{" + std::string(name) + "}";
  std::string out;
  // Enough for one replacement; more of them may make the string grow.
  out.reserve(text.size() + value.size());
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(token, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    out.append(value);
    // The search goes on in the source text after the token, never in the inserted value. A value
    // of "{apps}" for apps is therefore kept as it is and cannot loop.
    from = at + token.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace orvane::shell
