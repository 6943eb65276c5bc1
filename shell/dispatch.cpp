/*
 * Routes a page's invocation to a task on the runtime. dispatch_command first settles whether the
 * page may ask, then looks the name up in a table sorted at compile time, then fetches the state,
 * and the first of these to fail rejects the reply and returns false. Past that point the state
 * and the invocation, with its reply, move into the task, which then owes the answer.
 */
#include "shell/dispatch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/runtime.h"
#include "shell/command_runner.h"
#include "shell/command_wiring.h"

namespace orvane::shell {

namespace {

using nlohmann::json;

using Starter = void (*)(std::shared_ptr<AppState>, Invocation);

template <class C>
void start(std::shared_ptr<AppState> state, Invocation inv) {
  // This copy keeps the runtime alive through detach, as state itself has by then been moved into
  // the task.
  auto runtime = state->runtime;
  runtime->detach(run_command<C, body_of<C>>(std::move(state), std::move(inv)));
}

// The command table as a name-sorted array, made at compile time from AllCommands; a lookup is
// a binary search with byte comparisons.
struct IndexRow {
  std::string_view name;
  Starter starter;
};

template <class... C>
constexpr auto make_command_index(std::tuple<C...>*) {
  std::array<IndexRow, sizeof...(C)> rows{IndexRow{C::name, &start<C>}...};
  std::ranges::sort(rows, {}, &IndexRow::name);
  return rows;
}

constexpr auto kCommandIndex = make_command_index(static_cast<AllCommands*>(nullptr));
// Equal names are neighbours after sorting, so comparing adjacent rows is enough to find a
// duplicate.
static_assert(std::ranges::adjacent_find(kCommandIndex, {}, &IndexRow::name) == kCommandIndex.end(),
              "two commands share a name");

Starter find_command(std::string_view name) {
  // lower_bound yields the first name not less than the one sought, so a mere prefix of a command
  // lands on a longer name; the equality test below turns that into a miss.
  const auto* row = std::ranges::lower_bound(kCommandIndex, name, {}, &IndexRow::name);
  if (row == kCommandIndex.end() || row->name != name) return nullptr;
  return row->starter;
}

}  // namespace

json error_to_invoke_string(const AppError& error) { return json(error.code + ": " + error.message); }

std::string command_not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

bool is_known_command(std::string_view command) { return find_command(command) != nullptr; }

bool dispatch_command(const DispatchContext& context, Invocation invocation) {
  // Only the program's own pages may invoke anything; the permission table governs the shell's
  // own commands ("plugin:..."), which this bridge does not serve.
  if (!invocation.own_page || invocation.command.starts_with("plugin:")) {
    // A context without a table is checked against an empty one.
    static const config::PermissionTable kNoGrants;
    const auto& table = context.permissions ? *context.permissions : kNoGrants;
    const auto origin = invocation.own_page ? config::PageOrigin::Own : config::PageOrigin::Remote;
    if (auto allowed = config::check_command(table, invocation.command, invocation.window_label, origin); !allowed) {
      invocation.reply.reject(json(std::move(allowed.error())));
      return false;
    }
  }
  Starter starter = find_command(invocation.command);
  if (!starter) {
    invocation.reply.reject(json(command_not_found(invocation.command)));
    return false;
  }
  auto state = context.states ? context.states->get() : nullptr;
  if (!state || !state->runtime) {
    invocation.reply.reject(error_to_invoke_string(AppError::make("E-SYS-003", "the launcher is still starting")));
    return false;
  }
  starter(std::move(state), std::move(invocation));
  return true;
}

}  // namespace orvane::shell
