/*
 * Three command bodies that turn launcher state into JSON for the interface. The two autostart
 * commands work on the blocking pool, while the single-instance one only reads the arguments kept
 * in the state.
 */
#include "shell/instance_commands.h"

#include <string>
#include <utility>
#include <vector>

#include "core/autostart.h"
#include "core/runtime.h"

namespace orvane::shell {

asio::awaitable<Result<nlohmann::ordered_json>> platform_ensure_autostart(AppState& state) {
  // The closure holds its own copy of the env handle, so the pool thread does not reach into
  // `state`.
  auto work = [env = state.env] { return ensure_autostart(*env); };
  ORVANE_CO_ASSIGN_OR_RETURN(auto status, co_await state.runtime->spawn_blocking(std::move(work)));
  co_return nlohmann::ordered_json(status);
}

asio::awaitable<Result<nlohmann::ordered_json>> platform_get_autostart_status(AppState& state) {
  auto work = [env = state.env] { return autostart_status(launcher_exe_path(), *env); };
  co_return nlohmann::ordered_json(co_await state.runtime->spawn_blocking(std::move(work)));
}

asio::awaitable<Result<nlohmann::json>> platform_get_single_instance_info(AppState& state) {
  auto args = state.forwarded_args.load().value_or(std::vector<std::string>{});
  co_return nlohmann::json{{"primary", true}, {"lastForwardedArgs", std::move(args)}};
}

}  // namespace orvane::shell
