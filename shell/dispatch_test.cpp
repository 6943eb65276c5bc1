/*
 * Tests the path from a page's invocation to its single answer. The Bridge fixture builds a state,
 * a permission table and a registry, sends invocations through dispatch_command and waits on a
 * future that the reply fulfils. One group of tests covers refusals made before a command's body
 * runs: names, permissions, undecodable arguments and a state not yet registered. Another hands
 * small bodies straight to run_command to provoke exceptions, unwritable values and a stopped
 * runtime. The last ones compare JSON text, because key order is lost once text is parsed into a
 * plain json value.
 */
#include "shell/dispatch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "apps/manifest.h"
#include "apps/registry.h"
#include "core/runtime.h"
#include "core/second_instance.h"
#include "core/test_files.h"
#include "core/test_state.h"
#include "jobs/job_service.h"
#include "jobs/launcher_update.h"
#include "platform/fake/fake_shell.h"
#include "platform/linux/webview_bridge.h"
#include "prereq/download.h"
#include "shell/command_description.h"
#include "shell/command_list.h"
#include "shell/command_runner.h"
#include "shell/page_emitter.h"

namespace orvane::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::fake::FakeShell;

// What a reply delivered. Equality covers both the flag and the value, so a rejection does not
// match a resolution carrying the same text.
struct Answer {
  bool resolved = false;
  json value;
  bool operator==(const Answer&) const = default;
};

// Lets a failed expectation print the answer as text, for example: rejected "E-SYS-003: boom".
std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << (a.resolved ? "resolved " : "rejected ") << a.value.dump();
}

Answer rejected(std::string text) { return {false, json(std::move(text))}; }

// A state (built by AppState::make in a temporary folder) with a runtime, a fake shell holding the
// main window and a recording emitter.
orvane::testing::TestState::Options with_shell(std::shared_ptr<FakeShell> shell) {
  orvane::testing::TestState::Options options;
  // The window has to be added before the pointer is moved into the options, after which shell is
  // empty.
  shell->add_window({.label = "main", .inner = {800, 600}});
  options.shell = std::move(shell);
  return options;
}

// Members are built in declaration order: t takes the shell, and runtime and state are then copied
// out of t. Moving one of them above its source would read an object that is not built yet.
struct Bridge : ::testing::Test {
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  orvane::testing::TestState t{with_shell(shell)};
  std::shared_ptr<Runtime> runtime = t.runtime;
  std::shared_ptr<AppState> state = t.state;
  DispatchContext context;

  Bridge() {
    // The table is resolved from the program's own catalogue and interface capability, so the
    // permission tests exercise the real grants and not a list made up for them.
    auto table =
        config::resolve_capabilities(config::permission_catalogue(), std::vector{config::interface_capability()});
    context.permissions = std::make_shared<const config::PermissionTable>(table.value());
    context.states = std::make_shared<StateRegistry>();
    context.states->set(state);
  }
  // Drops the fixture's shares of the state before the members are destroyed; t, declared earlier,
  // goes after both of them.
  ~Bridge() override {
    state.reset();
    context.states.reset();
  }

  // Pairs a reply with a future for its answer. The promise sits behind a shared_ptr because a
  // promise cannot be copied, while the callback may be, and the callback may outlive this call. A
  // promise accepts one value: a second set_value throws.
  static std::pair<platform::CommandReply, std::future<Answer>> channel() {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    platform::CommandReply reply([promise](bool resolved, json value) {
      promise->set_value({resolved, std::move(value)});
    });
    return {std::move(reply), std::move(future)};
  }

  // Bounds the wait at ten seconds, so a lost answer shows as the rejection "<no answer>" and does
  // not hang the run. The future is consumed by get, so each one can be awaited once.
  static Answer await(std::future<Answer>& f) {
    if (f.wait_for(10s) != std::future_status::ready) return rejected("<no answer>");
    return f.get();
  }

  // Sends one invocation and blocks until its answer comes. The result of dispatch_command is
  // dropped here; tests that care whether a task was started call it directly.
  Answer invoke(std::string name, json args, bool own_page = true, std::string label = "main") {
    auto [reply, future] = channel();
    dispatch_command(context,
                     platform::Invocation{std::move(name), std::move(args), std::move(label), own_page, reply});
    return await(future);
  }
};

std::string invalid(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// A missing key is reported in the same frame as a bad value, so the command name appears twice:
// once in the frame and once in the reason.
std::string missing(std::string_view key, std::string_view command) {
  return invalid(key, command, "command " + std::string(command) + " missing required key " + std::string(key));
}

TEST_F(Bridge, NamesMatchExactlyOrAreNotFound) {
  // Near misses of real names: changed case, a space at either end, one character too few or too
  // many, a digit zero for the letter o. The entry of length 19 is the 18 characters of
  // platform_list_jobs plus a NUL byte; the explicit length is needed because a string built from
  // the bare literal would stop at the NUL and match.
  const std::string names[] = {"platform_Open_external",
                               "platform_open_external ",
                               " platform_open_external",
                               "platform_open_externa",
                               "platform_open_externall",
                               "PLATFORM_LIST_JOBS",
                               std::string("platform_list_jobs\0", 19),
                               "platform_",
                               "",
                               "platform_get_single_instance_inf0",
                               "platform_get_single_instance_info_"};
  for (const auto& n : names) {
    EXPECT_FALSE(is_known_command(n)) << n;
    auto [reply, future] = channel();
    // False means that no task was started, yet the reply must still be answered, which the next
    // line checks. For the empty name the text has two spaces in a row.
    EXPECT_FALSE(dispatch_command(context, platform::Invocation{n, {{"url", "https://x"}}, "main", true, reply}));
    EXPECT_EQ(await(future), rejected("Command " + n + " not found"));
  }
}

TEST_F(Bridge, OnlyTheProgramsOwnPagesMayInvoke) {
  // This name exists, so the refusal comes from the page's origin alone.
  EXPECT_EQ(invoke("platform_list_jobs", json::object(), false),
            rejected("Command platform_list_jobs not allowed by ACL"));
  // The permission check runs before the lookup, so a foreign page gets the same wording for a
  // name that does not exist as for one that does.
  EXPECT_EQ(invoke("platform_nothing", json::object(), false), rejected("Command platform_nothing not allowed by ACL"));
  // A shell command that the table grants is no command of this bridge.
  EXPECT_EQ(invoke("plugin:event|listen", json::object()), rejected("Command plugin:event|listen not found"));
  // The grant depends on the window label: the same own-page call from "main" passes the check and
  // fails only at the lookup.
  EXPECT_EQ(invoke("plugin:event|listen", json::object(), true, "other"),
            rejected("Command plugin:event|listen not allowed by ACL"));
  // The launcher's commands are open to the own pages of any window.
  EXPECT_EQ(invoke("platform_get_single_instance_info", json::object(), true, "quick-panel").resolved, true);
}

TEST_F(Bridge, ArgumentsThatDoNotDecodeAreRejectedBeforeTheBody) {
  // The JSON library's own wording for a type mismatch, which the decoder passes on as the reason.
  const std::string type302 = "[json.exception.type_error.302] type must be ";
  struct Case {
    std::string command;
    json args;
    std::string expected;
  };
  // Each row gives a command, its arguments and the full rejection text. Keys are matched with
  // case, so "appstate" leaves appState missing, and an array in place of the argument object
  // counts as having no keys. For hours, a negative or fractional number gets a different reason
  // from a value that is no number at all.
  const Case cases[] = {
      {"platform_open_external", json::object(), missing("url", "platform_open_external")},
      {"platform_set_tray_state",
       {{"appstate", json::object()}, {"state", 1}},
       missing("appState", "platform_set_tray_state")},
      {"platform_settings_set", {{"key", "a"}}, missing("value", "platform_settings_set")},
      {"platform_show_window", json::array(), missing("name", "platform_show_window")},
      {"platform_show_window",
       {{"name", 5}},
       invalid("name", "platform_show_window", type302 + "string, but is number")},
      {"platform_show_window",
       {{"name", nullptr}},
       invalid("name", "platform_show_window", type302 + "string, but is null")},
      {"platform_show_window",
       {{"name", "main"}, {"route", 7}},
       invalid("route", "platform_show_window", type302 + "string, but is number")},
      {"platform_collect_log", json::object(), missing("hours", "platform_collect_log")},
      {"platform_collect_log",
       {{"hours", -1}},
       invalid("hours", "platform_collect_log", "invalid value: -1, expected a non-negative integer")},
      {"platform_collect_log",
       {{"hours", 2.5}},
       invalid("hours", "platform_collect_log", "invalid value: 2.5, expected a non-negative integer")},
      {"platform_collect_log",
       {{"hours", "3"}},
       invalid("hours", "platform_collect_log", type302 + "number, but is string")},
      {"platform_collect_log",
       {{"hours", true}},
       invalid("hours", "platform_collect_log", type302 + "number, but is boolean")},
      // The first argument in declaration order that fails is the one reported.
      {"platform_collect_log",
       {{"hours", "x"}, {"appId", 5}},
       invalid("appId", "platform_collect_log", type302 + "string, but is number")},
      {"platform_set_tray_state",
       {{"appState", json::array()}},
       invalid("appState", "platform_set_tray_state", type302 + "object, but is array")},
      {"platform_prereq_install",
       {{"ids", "x"}},
       invalid("ids", "platform_prereq_install", type302 + "array, but is string")},
      {"platform_prereq_install",
       {{"ids", {1}}},
       invalid("ids", "platform_prereq_install", type302 + "string, but is number")},
      {"platform_respond_app_request", {{"requestId", "r"}}, missing("response", "platform_respond_app_request")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoke(c.command, c.args), rejected(c.expected)) << c.command << " " << c.args.dump();
  }
  // A script would be the trace of a body that navigated a window; none may exist, because
  // decoding failed first in each row.
  EXPECT_TRUE(shell->scripts().empty());
}

TEST_F(Bridge, OptionalArgumentsReadAbsentAndNullAlike) {
  // These reach their bodies (whatever those answer): the arguments decoded.
  const std::pair<std::string, json> decoded[] = {
      {"platform_get_disk_free", json::object()},
      {"platform_get_disk_free", {{"path", nullptr}}},
      {"platform_collect_log", {{"hours", 24}}},
      {"platform_collect_log", {{"hours", 24.0}, {"appId", nullptr}}},
      {"platform_settings_set", {{"key", "general.language"}, {"value", nullptr}}},  // null is a value
      {"platform_report_draft_save", {{"draft", nullptr}}},
      {"platform_prereq_install", {{"ids", nullptr}}},
      {"platform_launch_app", {{"appId", "kestro"}, {"options", nullptr}}},
  };
  // Bodies may fail here for reasons of their own, so the test accepts a rejection as long as its
  // text does not start with "invalid args".
  for (const auto& [command, args] : decoded) {
    const Answer a = invoke(command, args);
    EXPECT_TRUE(a.resolved || !a.value.get<std::string>().starts_with("invalid args")) << command << " " << a;
  }
  // Unknown keys (also one named like the injected state) change nothing.
  EXPECT_EQ(invoke("platform_show_window", {{"name", "main"}, {"route", nullptr}, {"state", {{"x", 1}}}}),
            (Answer{true, nullptr}));
  EXPECT_EQ(invoke("platform_show_window", {{"name", "main"}}), (Answer{true, nullptr}));
  EXPECT_EQ(invoke("platform_log_write", {{"level", "info"}, {"message", "hello"}}), (Answer{true, nullptr}));
  EXPECT_TRUE(shell->scripts().empty());  // "main" without a route does not navigate
  // Unlike "main", the palette window navigates even without a route, to its own hash.
  EXPECT_EQ(invoke("platform_show_window", {{"name", "palette"}, {"route", nullptr}}), (Answer{true, nullptr}));
  EXPECT_EQ(shell->window("main")->hash, "#/palette");
}

TEST_F(Bridge, BodyFailuresAnswerWithOneText) {
  // Window names are matched with case: the fixture has "main", and "Main" is unknown. The text is
  // the error's code, a colon and its message.
  EXPECT_EQ(invoke("platform_get_window_state", {{"name", "Main"}}), rejected("E-SYS-002: unknown window \"Main\""));
  EXPECT_EQ(error_to_invoke_string(AppError::make("E-SYS-002", "reason must be user, update or logoff")),
            json("E-SYS-002: reason must be user, update or logoff"));
}

TEST_F(Bridge, EveryCommandAnswersExactlyOnce) {
  struct Call {
    std::string name;
    json args;
  };
  // Filled by walking the AllCommands tuple at compile time. The null pointers passed to the
  // lambdas only carry types and are not dereferenced, so a newly declared command joins the test
  // without a new line here.
  std::vector<Call> calls;
  // Decodable arguments for every declared argument, built from the declarations themselves.
  [&]<class... C>(std::tuple<C...>*) {
    (
        [&]<class Cmd>(Cmd*) {
          json args = json::object();
          [&]<class... A>(std::tuple<A...>*) {
            (
                [&]<class Arg>(Arg*) {
                  using T = std::conditional_t<Arg::optional, typename Arg::type, std::optional<typename Arg::type>>;
                  using V = typename T::value_type;
                  // An optional argument's type is already a std::optional and a required one is
                  // wrapped in one above, so V is the plain value type in both cases. Optional
                  // arguments are therefore filled in too.
                  json& slot = args[std::string(Arg::key)];
                  // One sample value for each argument type. The string "main" also names the
                  // fixture's window, so commands that take a window name can find one.
                  if constexpr (std::is_same_v<V, std::string>) {
                    slot = "main";
                  } else if constexpr (std::is_same_v<V, std::uint64_t>) {
                    slot = 1;
                  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
                    slot = {"a"};
                  } else if constexpr (std::is_same_v<V, json>) {
                    slot = json::object();
                  } else {
                    slot = V{};  // a record, written by its own to_json
                  }
                }(static_cast<A*>(nullptr)),
                ...);
          }(static_cast<typename Cmd::args*>(nullptr));
          calls.push_back({std::string(Cmd::name), std::move(args)});
        }(static_cast<C*>(nullptr)),
        ...);
  }(static_cast<AllCommands*>(nullptr));
  // The number is written out so that adding or removing a command has to be acknowledged here.
  ASSERT_EQ(calls.size(), 56u);
  // The restart ends the process under its own call: it never answers.
  std::erase_if(calls, [](const Call& c) { return c.name == "platform_restart_launcher"; });
  const std::size_t answering = calls.size();

  // Answers arrive on the runtime's threads while this thread is still dispatching, so the map and
  // the list are touched only under mu. The counter is atomic because the waiting loop reads it
  // without the lock.
  std::mutex mu;
  std::map<std::string, int> answers;
  std::vector<std::pair<std::string, Answer>> got;
  std::atomic<int> total{0};
  for (const auto& c : calls) {
    EXPECT_TRUE(is_known_command(c.name)) << c.name;
    // The name is captured by value, so each reply counts under its own command.
    platform::CommandReply reply([&, name = c.name](bool resolved, json value) {
      std::lock_guard lk(mu);
      ++answers[name];
      got.emplace_back(name, Answer{resolved, std::move(value)});
      ++total;
    });
    EXPECT_TRUE(dispatch_command(context, platform::Invocation{c.name, c.args, "main", true, reply})) << c.name;
  }
  // Polls until as many answers have come as there are calls, or ten seconds have passed. A
  // timeout is not reported here; it shows in the counts below.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (total.load() < static_cast<int>(answering) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // The loop ends as soon as the total is reached, so this pause gives a surplus second answer
  // time to arrive and be counted.
  std::this_thread::sleep_for(20ms);
  std::lock_guard lk(mu);
  // The total alone could mislead: with 55 calls, one command answering twice and another not at
  // all also makes 55. Then only 54 names are in the map and this check fails, while the next one
  // points at the name with two answers.
  EXPECT_EQ(answers.size(), answering);
  for (const auto& [name, n] : answers) EXPECT_EQ(n, 1) << name;
  for (const auto& [name, a] : got) {
    if (!a.resolved) {
      // A command may fail in this bare environment, but not because its generated arguments did
      // not decode.
      EXPECT_FALSE(a.value.get<std::string>().starts_with("invalid args")) << name << ": " << a;
    }
  }
}

TEST_F(Bridge, InvocationsRunSideBySide) {
  // Both invocations are dispatched before either is awaited, each with its own reply, so two
  // running calls of the same command must not lose each other's answer. What they answer does not
  // matter.
  auto [r1, f1] = channel();
  auto [r2, f2] = channel();
  EXPECT_TRUE(dispatch_command(context, platform::Invocation{"platform_list_jobs", json::object(), "main", true, r1}));
  EXPECT_TRUE(dispatch_command(context, platform::Invocation{"platform_list_jobs", json::object(), "main", true, r2}));
  EXPECT_NE(await(f1).value, json("<no answer>"));
  EXPECT_NE(await(f2).value, json("<no answer>"));
}

TEST_F(Bridge, NothingRunsBeforeTheStateIsRegistered) {
  // Replaces the filled registry with one on which set was not called. The page and the name are
  // both acceptable, so the rejection can only come from the state check.
  context.states = std::make_shared<StateRegistry>();
  EXPECT_EQ(invoke("platform_list_jobs", json::object()), rejected("E-SYS-003: the launcher is still starting"));
}

// --- the runner with bodies of the test's own -----------------------------------------------------

using Probe = Command<"platform_probe", Req<"n", Number>>;

// The co_return after the throw is not reached, but it makes this function a coroutine. Without it
// the exception would leave the plain call and not the awaited task.
asio::awaitable<Result<json>> throws_at_once(AppState&, std::uint64_t) {
  throw std::runtime_error("boom");
  co_return nullptr;
}
// The wait suspends the coroutine first, so this exception is raised after a resumption and not
// during the first run.
asio::awaitable<Result<json>> throws_later(AppState&, std::uint64_t) {
  co_await sleep_for(1ms);
  throw std::logic_error("late boom");
}
// A json string can hold the byte 0xFF, which is not valid UTF-8; the error arises only when the
// value is written out as text.
asio::awaitable<Result<json>> unwritable(AppState&, std::uint64_t) { co_return json("\xff"); }
// Stays suspended far longer than the test runs, so only a stop of the runtime can end it.
asio::awaitable<Result<json>> waits_forever(AppState&, std::uint64_t) {
  co_await sleep_for(std::chrono::hours(1));
  co_return nullptr;
}
asio::awaitable<Status> status_ok(AppState&, std::uint64_t) { co_return Status{}; }
// Together with its neighbours this covers the return types the runner has to turn into JSON: a
// status, a result, a bare json value and, in plain, a function that is no coroutine. With n = 2
// it gives ["x","x"].
asio::awaitable<Result<std::vector<std::string>>> list(AppState&, std::uint64_t n) {
  co_return std::vector<std::string>(n, "x");
}
asio::awaitable<json> infallible(AppState&, std::uint64_t n) { co_return json{{"n", n}}; }
std::string plain(AppState&, std::uint64_t) { return "plain"; }

// run_probe takes its body as a reference template argument, which has to name an object with
// static storage; the bare expression &throws_at_once is a temporary value and would not bind.
constexpr auto throws_at_once_body = &throws_at_once;
constexpr auto throws_later_body = &throws_later;
constexpr auto unwritable_body = &unwritable;
constexpr auto waits_forever_body = &waits_forever;
constexpr auto status_body = &status_ok;
constexpr auto list_body = &list;
constexpr auto infallible_body = &infallible;
constexpr auto plain_body = &plain;

// Starts the runner directly, without the permission check and the lookup in the command table, so
// a test can choose the body. Decoding, running and answering are those of a real command.
template <auto& body>
Answer run_probe(Runtime& runtime, const std::shared_ptr<AppState>& state, json args) {
  auto [reply, future] = Bridge::channel();
  runtime.detach(
      run_command<Probe, body>(state, platform::Invocation{"platform_probe", std::move(args), "main", true, reply}));
  return Bridge::await(future);
}

TEST_F(Bridge, BodiesThatThrowOrCannotBeWrittenStillAnswerOnce) {
  const json args{{"n", 2}};
  EXPECT_EQ(run_probe<throws_at_once_body>(*runtime, state, args), rejected("E-SYS-003: boom"));
  EXPECT_EQ(run_probe<throws_later_body>(*runtime, state, args), rejected("E-SYS-003: late boom"));
  // A value that cannot be written is rejected with the library's text alone, without the
  // "E-SYS-003: " that a throwing body gets.
  EXPECT_EQ(run_probe<unwritable_body>(*runtime, state, args),
            rejected("[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF"));
  // A status has no value to send, so success resolves with null.
  EXPECT_EQ(run_probe<status_body>(*runtime, state, args), (Answer{true, nullptr}));
  EXPECT_EQ(run_probe<list_body>(*runtime, state, args), (Answer{true, {"x", "x"}}));
  EXPECT_EQ(run_probe<infallible_body>(*runtime, state, args), (Answer{true, {{"n", 2}}}));
  EXPECT_EQ(run_probe<plain_body>(*runtime, state, args), (Answer{true, "plain"}));
  // The probe's one argument is required, so an empty object is rejected before the body runs.
  EXPECT_EQ(run_probe<plain_body>(*runtime, state, json::object()), rejected(missing("n", "platform_probe")));
}

TEST_F(Bridge, ATaskDroppedByTheRuntimeStillAnswers) {
  auto [reply, future] = channel();
  runtime->detach(run_command<Probe, waits_forever_body>(
      state, platform::Invocation{"platform_probe", {{"n", 1}}, "main", true, reply}));
  // Gives the task time to start and reach its long wait; the zero-length wait that follows shows
  // that it has not answered yet.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(future.wait_for(0ms), std::future_status::timeout);
  // Stopping the runtime drops the suspended task. The answer must come from that, since the body
  // itself did not finish.
  runtime->shutdown();
  EXPECT_EQ(await(future), rejected("E-SYS-003: the command was stopped before it answered"));
}

// The keys of the answer's value (of its first element, for a list) in the order the text has
// them.
std::vector<std::string> keys_in_envelope(const std::string& envelope) {
  // Parsed as ordered_json, which keeps the keys as the text has them; plain json would sort them
  // and hide the very order under test.
  auto value = nlohmann::ordered_json::parse(envelope).at("value");
  // For a list the first element stands for all. An empty list would throw at this point, which is
  // why the test installs an application first.
  if (value.is_array()) value = value.at(0);
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  return keys;
}

TEST_F(Bridge, AnswersReachThePageWithRecordsInFieldOrderAndFreeFormObjectsInByteOrder) {
  // Something in each list: an installed application.
  testing::put(manifest_path(state->dirs.local_apps_dir(), "notes"),
               R"({"id": "notes", "exe": "/opt/notes/notes", "version": "1.0.0"})");
  struct Case {
    std::string command;
    json args;
    std::vector<std::string> keys;
  };
  // The rows up to the comment inside the table expect the order in which a record's fields are
  // written, such as "registered" before "conflict". The rows after it expect sorted keys, such as
  // "metered" before "online".
  const Case cases[] = {
      {"platform_get_device_info",
       json::object(),
       {"deviceId", "deviceName", "os", "osVersion", "arch", "launcherVersion"}},
      {"platform_collect_sys_info",
       json::object(),
       {"os", "osVersion", "arch", "cpu", "ramBytes", "gpu", "launcherVersion", "appVersions"}},
      {"platform_collect_log", {{"hours", 1}}, {"path", "sizeBytes", "hours"}},
      {"platform_register_hotkey", {{"combo", "Ctrl+Alt+Space"}}, {"registered", "conflict"}},
      {"platform_get_window_state", {{"name", "main"}}, {"window", "visible", "focused", "width", "height"}},
      {"platform_prereq_check", json::object(), {"id", "name", "version", "size", "state", "optional"}},
      {"platform_prereq_install", {{"ids", json::array()}}, {"installed", "failed", "rebootRequired", "cancelled"}},
      {"platform_list_installed_apps",
       json::object(),
       {"id", "name", "version", "channel", "installPath", "exePath", "installedSizeBytes", "installedAt", "running",
        "requiresClose"}},
      {"platform_report_enqueue", {{"json", "{}"}}, {"localId", "json", "createdAt"}},
      {"platform_get_autostart_status", json::object(), {"enabled", "disabledByUser"}},
      // Objects the Parts build free-form keep their keys in byte order.
      {"platform_get_network_state", json::object(), {"metered", "online"}},
      {"platform_get_disk_free", {{"path", state->dirs.local.string()}}, {"freeBytes", "path", "totalBytes"}},
      {"platform_get_single_instance_info", json::object(), {"lastForwardedArgs", "primary"}},
  };
  for (const auto& c : cases) {
    // What the web view's script receives: the envelope of the answer, written by the shell.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto text = promise->get_future();
    // The callback takes ordered_json, unlike the one in the fixture's channel, whose plain json
    // parameter would sort the keys before they could be checked. A rejection is turned into text
    // starting with "rejected", so it fails the prefix check below with its reason in view.
    platform::CommandReply reply([promise](bool resolved, nlohmann::ordered_json value) {
      promise->set_value(resolved ? platform::gtk::resolve_value_envelope(value) : "rejected " + value.dump());
    });
    ASSERT_TRUE(dispatch_command(context, platform::Invocation{c.command, c.args, "main", true, reply}));
    ASSERT_EQ(text.wait_for(20s), std::future_status::ready) << c.command;
    const std::string envelope = text.get();
    // This has to stop the test before the keys are read: a rejection's text is not JSON and
    // parsing it would throw.
    ASSERT_TRUE(envelope.starts_with(R"({"ok":true,"value":)")) << c.command << ": " << envelope;
    EXPECT_EQ(keys_in_envelope(envelope), c.keys) << c.command << ": " << envelope;
  }
}

TEST(PageEvents, RecordsKeepTheirFieldOrderAndFreeFormPayloadsTheirKeysByteOrder) {
  // Builds its own state and not the Bridge fixture, because the events must pass through a real
  // PageEmitter to the fake shell, which records the payload text a page would get.
  testing::TempDir dir;
  auto shell = std::make_shared<FakeShell>();
  shell->add_window({.label = "main", .inner = {800, 600}});
  AppStateDeps deps;
  deps.shell = shell;
  deps.emitter = std::make_shared<PageEmitter>(shell);
  // A fixed clock keeps the run independent of the current date.
  deps.clock = std::make_shared<platform::fake::FakeClock>(std::chrono::sys_days{std::chrono::year{2025} / 3 / 1});
  AppState state(DataDirs{dir / "local", dir / "machine"}, deps);
  testing::put(
      manifest_path(state.dirs.local_apps_dir(), "notes"),
      R"({"id": "notes", "exe": "/opt/notes/notes", "version": "1.0.0", "installedAt": "2025-01-01T00:00:00Z"})");

  // The last field is empty and leaves no key in the expected text, which ends after "progress".
  jobs::emit_launcher_update(state, jobs::LauncherUpdateEvent{"downloading", "1.2.0", 0.5, {}});
  handle_second_instance(state, {"--open-app=notes"});
  state.emit("platform://prereq-progress", prereq::progress_payload("downloading", "vc", "VC++", 5, 10, 0, 2));
  rescan_installed_apps(state);
  jobs::JobSnapshot snap;
  snap.jobId = "job_1_1";
  snap.targetId = "notes";
  snap.kind = jobs::JobKind::install;
  snap.state = jobs::JobState::queued;
  snap.startedAt = snap.updatedAt = "2025-03-01T00:00:00Z";
  jobs::emit_job_progress(*state.emitter, snap);

  // Keeps the last payload for each event name. An event that was not sent reads as an empty
  // string through operator[] and so fails its comparison.
  std::map<std::string, std::string> texts;
  for (const auto& e : shell->page_events()) texts[e.name] = e.payload_json;
  EXPECT_EQ(texts["platform://launcher-update"], R"({"state":"downloading","version":"1.2.0","progress":0.5})");
  EXPECT_EQ(texts["platform://tray-action"], R"({"action":"open-app","appId":"notes"})");
  EXPECT_EQ(texts["platform://prereq-progress"],
            R"({"phase":"downloading","id":"vc","name":"VC++","done":5,"total":10,"index":0,"count":2})");
  // The manifest gives only id, exe, version and installedAt. The rest is derived: the name
  // repeats the id, the channel is "stable", and the install path is the executable's folder.
  EXPECT_EQ(texts["platform://installed-apps-changed"],
            R"([{"id":"notes","name":"notes","version":"1.0.0","channel":"stable","installPath":"/opt/notes",)"
            R"("exePath":"/opt/notes/notes","installedSizeBytes":0,"installedAt":"2025-01-01T00:00:00Z",)"
            R"("running":false,"requiresClose":true}])");
  // The job-progress event alone is built free-form: its keys in byte order.
  EXPECT_EQ(texts["platform://job-progress"],
            R"({"bytesDone":0,"bytesTotal":0,"jobId":"job_1_1","kind":"install","startedAt":"2025-03-01T00:00:00Z",)"
            R"("state":"queued","targetId":"notes","updatedAt":"2025-03-01T00:00:00Z"})");
}

// The interface's tests check their method table and the simulator against this file.
TEST(CommandTable, TheCommittedDescriptionIsCurrent) {
  const char* source = std::getenv("ORVANE_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "ORVANE_SOURCE_DIR is not set (run through ctest)";
  // Binary mode keeps line endings as they are, since the comparison is byte for byte. If the file
  // cannot be opened, text stays empty and the comparison fails.
  std::ifstream in(std::filesystem::path(source) / "ui/src/platform/commands.json", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), command_description())
      << "rewrite it: cmake --build --preset debug --target command-description";

  // Checks the generated description against the dispatcher as well: it has to list as many
  // entries as there are commands, and each name has to be found by the lookup.
  const json described = json::parse(command_description());
  ASSERT_EQ(described.size(), kCommandCount);
  for (const auto& c : described) EXPECT_TRUE(is_known_command(c["name"].get<std::string>())) << c;
  const auto collect_log =
      std::ranges::find(described, json("platform_collect_log"), [](const json& c) { return c["name"]; });
  // Must stop the test on a miss, because the iterator is dereferenced next.
  ASSERT_NE(collect_log, described.end());
  // Compared as parsed values, so spacing does not count, but the order of the array does: appId
  // is declared before hours.
  EXPECT_EQ((*collect_log)["args"], json::parse(R"([{"key": "appId", "optional": true},
                                                    {"key": "hours", "optional": false}])"));
}

}  // namespace
}  // namespace orvane::shell
