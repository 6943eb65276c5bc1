// The two hand-offs through which the running launcher's attention is asked for: a second
// launch's (or a pipe "focus" request's) argument list, and one deep link. Any thread may call
// them; window work goes through the state's shell hooks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"

namespace orvane {

// The scheme prefix of the launcher's deep links.
inline constexpr std::string_view kDeepLinkPrefix = "orvane://";

// True for a text of at least 9 bytes that begins "orvane://" (exact bytes).
bool is_deep_link(std::string_view text);

// True when an argument equals "--background" or begins with "--from-app".
bool wants_background(const std::vector<std::string>& args);

// A list of arguments (without the program path) for the running launcher: logged as
// "single.forward", kept as the forwarded arguments, announced as
// "platform://single-instance-args", each deep link in it handled, then either the first
// "--open-app=" argument becomes a "platform://tray-action" or, unless the list asks for the
// background, the main window comes forward.
void handle_second_instance(AppState& state, const std::vector<std::string>& args);

// What the running launcher does with a second launch's arguments (without the program path),
// as the second launch tells its user: "the running launcher was brought to the front" when
// the main window comes forward (a deep link always brings it), "the running launcher was
// asked to open <id>" for "--open-app=", else "the arguments were handed to the running
// launcher" (a background start).
std::string hand_off_summary(const std::vector<std::string>& args);

// One URL: ignored unless it is a deep link; else kept as the pending deep link, announced as
// "platform://deep-link" and the main window comes forward.
void handle_deep_link(AppState& state, std::string_view url);

}  // namespace orvane
