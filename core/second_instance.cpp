/*
 * Turns a second launch's arguments, or a single link, into stored state, emitted events and a
 * call to the window hook. The argument list is stored and announced first, then its links are
 * handled, and only then is the choice made between opening an app, showing the window and staying
 * in the background. hand_off_summary works out the same outcome from the arguments alone, so its
 * checks must follow any change to that order.
 */
#include "core/second_instance.h"

#include <algorithm>
#include <optional>

#include "core/log.h"

namespace orvane {

namespace {

constexpr std::string_view kOpenAppPrefix = "--open-app=";

void show_main_window(const AppState& state) {
  if (state.shell_hooks.show_main_window) state.shell_hooks.show_main_window(std::nullopt);
}

}  // namespace

bool is_deep_link(std::string_view text) {
  return text.size() >= kDeepLinkPrefix.size() && text.starts_with(kDeepLinkPrefix);
}

bool wants_background(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--background" || a.starts_with("--from-app")) return true;
  }
  return false;
}

std::string hand_off_summary(const std::vector<std::string>& args) {
  constexpr std::string_view kFront = "the running launcher was brought to the front";
  // Links are checked first because handle_deep_link shows the window even when "--background" or
  // "--open-app=" is also given.
  if (std::ranges::any_of(args, [](const std::string& a) { return is_deep_link(a); })) return std::string(kFront);
  for (const auto& a : args) {
    if (a.starts_with(kOpenAppPrefix)) {
      return "the running launcher was asked to open " + a.substr(kOpenAppPrefix.size());
    }
  }
  if (wants_background(args)) return "the arguments were handed to the running launcher";
  return std::string(kFront);
}

void handle_second_instance(AppState& state, const std::vector<std::string>& args) {
  log("info", "shell", "single.forward");
  state.forwarded_args.store(args);  // a broken lock skips only this store
  state.emit("platform://single-instance-args", nlohmann::json{{"args", args}});

  // The only way a link of a second launch reaches us, so each is handled exactly once.
  for (const auto& a : args) {
    if (is_deep_link(a)) handle_deep_link(state, a);
  }

  const bool background = wants_background(args);
  for (const auto& a : args) {
    if (a.starts_with(kOpenAppPrefix)) {
      state.emit("platform://tray-action",
                 nlohmann::ordered_json{{"action", "open-app"}, {"appId", a.substr(kOpenAppPrefix.size())}});
      // Ends at the first match, so "--open-app=a" followed by "--open-app=b" opens only a, and
      // the list itself does not show the window.
      return;
    }
  }
  if (!background) show_main_window(state);
}

void handle_deep_link(AppState& state, std::string_view url) {
  if (!is_deep_link(url)) return;
  state.pending_deep_link.store(std::string(url));
  state.emit("platform://deep-link", nlohmann::json{{"url", url}});
  show_main_window(state);
}

}  // namespace orvane
