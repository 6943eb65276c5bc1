/*
 * Sends requests over a real local socket to a server running the request handler and compares the
 * answers, mostly as exact JSON text. Effects outside the answer are read from the fixture: the
 * shell's recorded routes and focus calls, the emitter's events, the outbox folder and the log.
 * For token requests a hook on the emitter plays the interface. Time comes from the fixture's
 * clock, which the tests move by hand, so budgets refill only when a test advances it. Exact texts
 * work because nlohmann's objects keep their keys sorted.
 */
#include "link/requests.h"

#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diagnostics/outbox.h"
#include "link/test_support.h"

namespace orvane::link {
namespace {

using nlohmann::json;
using testing::Client;
using testing::eventually;

class RequestsTest : public ::testing::Test {
 protected:
  // Reads `deadline` at the time of the call, so a test can change it and start again.
  void SetUp() override { start(HandlerOptions{.token_deadline = deadline}); }

  // (Re)starts the server with these options and connects `client` to it.
  void start(const HandlerOptions& options) {
    client.reset();
    if (server) server->stop();
    path = f.dir / ("link" + std::to_string(++servers) + ".sock");
    // Each start builds a new handler and with it unspent budgets, while the outbox and the
    // recorded calls in `f` carry over. The counted socket name keeps a new server off the
    // previous one's path.
    auto started =
        start_ipc_server_on(f.runtime->executor(), path.string(), request_handler(f.state, f.focus_hook(), options));
    ASSERT_TRUE(started.has_value()) << started.error();
    server = *started;
    client = std::make_unique<Client>(path);
  }

  // Sends `count` requests of `type` at once on `c` and answers how many of them were
  // answered "ok" and how many with each error code.
  std::map<std::string, int> flood(Client& c, std::string_view type, int count) {
    std::string frames;
    for (int i = 0; i < count; ++i) {
      frames += encode_frame(
          json{{"id", std::to_string(i)}, {"type", type}, {"app", "vantel"}, {"payload", {{"n", i}}}}.dump());
    }
    // One write carries all the frames, so the requests arrive as a burst and no answer is read in
    // between.
    c.send_raw(frames);
    std::map<std::string, int> outcomes;
    for (int i = 0; i < count; ++i) {
      auto body = c.read_frame();
      if (!body) break;
      auto answer = json::parse(*body);
      // Requests that wait are answered by tasks of their own, so answers may overtake each other;
      // they are counted by outcome and not matched by id.
      ++outcomes[answer["ok"] == true ? std::string("ok") : answer["error"]["code"].get<std::string>()];
    }
    return outcomes;
  }
  void TearDown() override {
    // The hook captures this fixture, so it goes first. Then the client closes, the server stops,
    // and the wait below lets the connections end before the members are destroyed.
    f.emitter->set_hook(nullptr);
    client.reset();
    server->stop();
    EXPECT_TRUE(eventually([&] { return server->connection_count() == 0; }));
  }

  // Plays the interface: answers every "platform://app-request" with `response`.
  void interface_answers(AppRequestResponse response) {
    f.emitter->set_hook([this, response](std::string_view name, const json& payload) {
      if (name != "platform://app-request") return;
      // The coroutine gets its values as parameters because these are copied into its frame.
      // Captures would live in the lambda object, which is gone at the end of this statement while
      // the task may still run.
      f.runtime->detach(
          [](std::shared_ptr<AppState> state, std::string id, AppRequestResponse r) -> asio::awaitable<void> {
            co_await platform_respond_app_request(*state, std::move(id), std::move(r));
          }(f.state, payload["requestId"].get<std::string>(), response));
    });
  }

  std::string call(const json& request) { return client->call(request); }

  // Long enough that a slow machine does not turn an answered token request into an unanswered
  // one.
  std::chrono::milliseconds deadline{10000};
  // Declared before the server and the client so that it is destroyed after them: both depend on
  // its runtime and state.
  testing::StateFixture f;
  int servers = 0;
  std::filesystem::path path;
  std::shared_ptr<IpcServer> server;
  std::unique_ptr<Client> client;
};

TEST_F(RequestsTest, HelloAnswersTheDeviceAndVersionUnlessAnotherProtocolIsAsked) {
  const std::string hello =
      R"({"id":"1","ok":true,"payload":{"deviceId":"dev_0123456789abcdef0123456789","launcherVersion":"0.1.9","protocol":1}})";
  const std::string refused =
      R"({"error":{"code":"PROTOCOL_UNSUPPORTED","message":"launcher speaks protocol 1"},"id":"1","ok":false})";
  // Only a non-negative whole number is compared with the launcher's protocol, so "2", -2, 2.5 and
  // an array still get the normal answer, while 2 and 0 are refused. Passing through text matters
  // here: a literal 2 is stored as a signed number, but the parser on the server's side reads it
  // as unsigned, which is what the handler checks for.
  const std::vector<std::pair<json, std::string>> cases = {
      {json(nullptr), hello},           {json{{"protocol", 1}}, hello},   {json{{"protocol", "2"}}, hello},
      {json{{"protocol", -2}}, hello},  {json{{"protocol", 2.5}}, hello}, {json::array({2}), hello},
      {json{{"protocol", 2}}, refused}, {json{{"protocol", 0}}, refused},
  };
  for (const auto& [payload, answer] : cases) {
    SCOPED_TRACE(payload.dump());
    EXPECT_EQ(call(json{{"id", "1"}, {"type", "hello"}, {"app", "kestro"}, {"payload", payload}}), answer);
  }
}

TEST_F(RequestsTest, SimpleTypesAnswerFixedPayloads) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"id", "b"}, {"type", "bye"}}, R"({"id":"b","ok":true,"payload":{}})"},
      {json{{"id", "p"}, {"type", "ping"}},
       R"({"id":"p","ok":true,"payload":{"pong":true,"t":"2026-12-15T01:41:18Z"}})"},
      {json{{"id", "lp"}, {"type", "launcher.ping"}},
       R"({"id":"lp","ok":true,"payload":{"pong":true,"t":"2026-12-15T01:41:18Z"}})"},
      {json{{"id", "u"}, {"type", "Hello"}},
       R"({"error":{"code":"UNKNOWN_TYPE","message":"unknown request type Hello"},"id":"u","ok":false})"},
      {json{{"id", "u2"}, {"type", ""}},
       R"({"error":{"code":"UNKNOWN_TYPE","message":"unknown request type "},"id":"u2","ok":false})"},
  };
  for (const auto& [request, answer] : cases) {
    SCOPED_TRACE(request.dump());
    EXPECT_EQ(call(request), answer);
  }
  // The time has whole seconds only.
  f.clock->advance(std::chrono::milliseconds(1999));
  // The time is cut, not rounded: 1.999 s after 01:41:18 still gives :19. The new second also
  // makes the handler replace the ping text it keeps for each thread.
  EXPECT_EQ(call(json{{"id", "p2"}, {"type", "ping"}}),
            R"({"id":"p2","ok":true,"payload":{"pong":true,"t":"2026-12-15T01:41:19Z"}})");
}

TEST_F(RequestsTest, FocusHandsTheArgumentsOnOnlyWhenAllAreTexts) {
  // A single item that is not a text drops the whole list, and a bare text is no list. The window
  // is still brought forward, with no arguments.
  const std::vector<std::pair<json, std::vector<std::string>>> cases = {
      {json{{"args", {"--open-app=kestro"}}}, {"--open-app=kestro"}},
      {json{{"args", {"--open-app=kestro", 5}}}, {}},
      {json{{"args", "--open-app=kestro"}}, {}},
      {json(nullptr), {}},
      {json::array({"x"}), {}},
  };
  for (const auto& [payload, args] : cases) {
    EXPECT_EQ(call(json{{"id", "f"}, {"type", "focus"}, {"payload", payload}}), R"({"id":"f","ok":true,"payload":{}})");
  }
  // The answer is sent only after the window work has finished, so all calls are recorded by now.
  // Five requests also stay below the connection's budget of ten.
  auto calls = f.shell->focus_calls();
  ASSERT_EQ(calls.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(calls[i], cases[i].second) << cases[i].first.dump();
}

TEST_F(RequestsTest, SignInRequestsOpenTheSignInPage) {
  struct Case {
    json request;
    std::string route;
  };
  // A text "returnTo" is used even when empty; a missing one or one of another kind falls back to
  // "app:" and the application's name. The colon stays as it is, while "a/b c" becomes
  // "a%2Fb%20c".
  const std::vector<Case> cases = {
      {json{{"type", "signin.request"}, {"app", "kestro"}}, "/signin?returnTo=app:kestro"},
      {json{{"type", "auth.request"}, {"app", "kestro"}}, "/signin?returnTo=app:kestro"},
      {json{{"type", "signin.request"}}, "/signin?returnTo=app:"},
      {json{{"type", "signin.request"}, {"app", "kestro"}, {"payload", {{"returnTo", "a/b c"}}}},
       "/signin?returnTo=a%2Fb%20c"},
      {json{{"type", "signin.request"}, {"app", "kestro"}, {"payload", {{"returnTo", ""}}}}, "/signin?returnTo="},
      {json{{"type", "signin.request"}, {"app", "kestro"}, {"payload", {{"returnTo", 7}}}},
       "/signin?returnTo=app:kestro"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json request = cases[i].request;
    request["id"] = "s";
    EXPECT_EQ(call(request), R"({"id":"s","ok":true,"payload":{"opened":true}})");
    auto routes = f.shell->routes();
    ASSERT_EQ(routes.size(), i + 1);
    EXPECT_EQ(routes.back(), cases[i].route) << request.dump();
  }
}

TEST(UrlEncodeTest, KeepsUnreservedBytesAndTheColon) {
  // Encoding goes byte by byte: the two UTF-8 bytes C3 A9 give "%C3%A9". For C3 the high half is
  // 12 ("C") and the low half 3; taken as a signed char, the byte would give a negative index into
  // the digits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"AZaz09-._~:", "AZaz09-._~:"},
      {"a b/c?d&e=f#g", "a%20b%2Fc%3Fd%26e%3Df%23g"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\x01\x7F", 2), "%01%7F"},
      {"%", "%25"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url_encode(in), out) << in;
}

TEST_F(RequestsTest, TokenRequestsAreRelayedToTheInterface) {
  struct Case {
    const char* name;
    AppRequestResponse response;
    std::string answer;
  };
  // "data" reaches the application only when "ok" is true, and is null when missing. A refusal
  // passes on the interface's code, or "TOKEN_FAILED" when it gave none.
  const std::vector<Case> cases = {
      {"granted",
       {true, json{{"token", "abc"}, {"expiresIn", 60}}, std::nullopt},
       R"({"id":"t","ok":true,"payload":{"expiresIn":60,"token":"abc"}})"},
      {"granted without data", {true, nullptr, std::nullopt}, R"({"id":"t","ok":true,"payload":null})"},
      {"refused",
       {false, json{{"dropped", true}}, std::nullopt},
       R"({"error":{"code":"TOKEN_FAILED","message":"token request refused"},"id":"t","ok":false})"},
      {"refused with a code",
       {false, nullptr, "NOT_SIGNED_IN"},
       R"({"error":{"code":"NOT_SIGNED_IN","message":"token request refused"},"id":"t","ok":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    interface_answers(c.response);
    EXPECT_EQ(call(json{{"id", "t"}, {"type", "token.get"}, {"app", "kestro"}}), c.answer);
  }
  auto shown = f.emitter->recorder.payloads("platform://app-request");
  ASSERT_EQ(shown.size(), cases.size());
  for (const auto& p : shown) {
    EXPECT_EQ(p["appId"], "kestro");
    EXPECT_EQ(p["kind"], "token.get");
    EXPECT_THAT(p["requestId"].get<std::string>(), ::testing::MatchesRegex("kestro-[0-9a-f-]{36}"));
  }
  EXPECT_TRUE(f.state->pending_app_requests.load()->empty());
}

TEST_F(RequestsTest, AnUnansweredTokenRequestFailsInsteadOfPassingForAnEmptyToken) {
  // The handler copied its options when the server started, so a new deadline needs a restart. No
  // hook is set, so nobody answers and the 50 ms run out. The framework calls TearDown again at
  // the end, for the second server.
  TearDown();
  deadline = std::chrono::milliseconds(50);
  SetUp();
  EXPECT_EQ(
      call(json{{"id", "t"}, {"type", "token.get"}, {"app", "kestro"}}),
      R"({"error":{"code":"TOKEN_FAILED","message":"token request was not answered in time"},"id":"t","ok":false})");
  EXPECT_TRUE(f.state->pending_app_requests.load()->empty());
}

TEST_F(RequestsTest, ACrashReportIsQueuedAndTheReportPageOpened) {
  EXPECT_EQ(call(json{{"id", "c"}, {"type", "report.crash"}, {"app", "vantel"}, {"payload", {{"z", 1}, {"a", "x y"}}}}),
            R"({"id":"c","ok":true,"payload":{"queued":true}})");
  EXPECT_EQ(f.shell->routes().back(), "/report?app=vantel&crash=1");
  auto items = diagnostics::read_report_outbox(f.state->report_outbox_dir);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].json, R"({"app":"vantel","kind":"crash","payload":{"a":"x y","z":1}})");
  EXPECT_EQ(items[0].createdAt, "2026-12-15T01:41:18Z");

  // An outbox that cannot be written: the page opens all the same and the error is answered.
  std::filesystem::remove_all(f.state->report_outbox_dir.parent_path());
  std::ofstream(f.state->report_outbox_dir.parent_path()) << "a file where the folder goes";
  std::string answer = call(json{{"id", "c2"}, {"type", "report.crash"}, {"app", "a b"}});
  // The job opens the page after trying to queue, whatever the result, and only then hands back
  // the error. The code also shows that the check for a full outbox let the report through.
  EXPECT_EQ(json::parse(answer)["error"]["code"], "E-REPORT-040");
  EXPECT_THAT(json::parse(answer)["error"]["message"].get<std::string>(), ::testing::StartsWith("create "));
  EXPECT_EQ(f.shell->routes().back(), "/report?app=a%20b&crash=1");
}

TEST_F(RequestsTest, CrashReportsAreBoundedForEachApplicationAndForAll) {
  using namespace std::chrono_literals;
  // A crash loop sends two thousand reports: its share is queued and shown, the rest refused.
  auto outcomes = flood(*client, "report.crash", 2000);
  // The clock stands still, so the connection's three reports are all it gets: 2000 - 3 = 1997 are
  // refused.
  EXPECT_EQ(outcomes, (std::map<std::string, int>{{"RATE_LIMITED", 1997}, {"ok", 3}}));
  EXPECT_EQ(diagnostics::read_report_outbox(f.state->report_outbox_dir).size(), 3u);
  EXPECT_EQ(f.shell->routes().size(), 3u);
  EXPECT_EQ(json::parse(call(json{{"id", "x"}, {"type", "report.crash"}}))["error"]["message"],
            "too many crash reports from this application; try again later");

  // Other connections have their own share until all connections' share is spent.
  std::vector<std::unique_ptr<Client>> others;
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) {
    others.push_back(std::make_unique<Client>(path));
    queued.push_back(flood(*others.back(), "report.crash", 5)["ok"]);
  }
  // Ten reports are allowed for all connections and the first client used three, so seven remain:
  // 3 + 3 + 1 + 0. Its 1997 refused reports took nothing from the common share. Every flood names
  // the same application, so shares go by connection and not by name.
  EXPECT_EQ(queued, (std::vector<int>{3, 3, 1, 0}));
  EXPECT_EQ(diagnostics::read_report_outbox(f.state->report_outbox_dir).size(), 10u);

  // Time gives them back, slowly.
  f.clock->advance(10min);
  // Ten minutes give this connection one report back (one per ten minutes) and the common share
  // two (one per five minutes). This client takes one of the two, which leaves one for the other
  // connection below.
  EXPECT_EQ(flood(*client, "report.crash", 5)["ok"], 1);
  EXPECT_EQ(flood(*others[3], "report.crash", 5)["ok"], 1);
  EXPECT_EQ(diagnostics::read_report_outbox(f.state->report_outbox_dir).size(), 12u);
}

TEST_F(RequestsTest, AFullOutboxTakesNoCrashReport) {
  start(HandlerOptions{.outbox_max_items = 2, .outbox_max_bytes = 1024 * 1024});
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(json::parse(call(json{{"id", id}, {"type", "report.crash"}, {"app", "vantel"}}))["ok"], true);
  }
  // The third report is still within the connection's budget of three, so it gets as far as the
  // outbox check.
  const auto refused = json::parse(call(json{{"id", "c"}, {"type", "report.crash"}, {"app", "vantel"}}));
  EXPECT_EQ(refused["error"]["code"], "OUTBOX_FULL");
  EXPECT_THAT(refused["error"]["message"].get<std::string>(),
              ::testing::StartsWith("the report outbox already holds 2 reports"));
  EXPECT_EQ(diagnostics::read_report_outbox(f.state->report_outbox_dir).size(), 2u);
  EXPECT_EQ(f.shell->routes().size(), 2u);  // the refused report opens no page

  // Bytes count as well as items.
  const std::uint64_t held = diagnostics::outbox_usage(f.state->report_outbox_dir).bytes;
  ASSERT_GT(held, 0u);
  // The limit equals what is held, and reaching it already counts as full. The restart is needed
  // too: on the old budget this fourth report would be answered "RATE_LIMITED" before the outbox
  // is looked at.
  start(HandlerOptions{.outbox_max_items = 100, .outbox_max_bytes = held});
  EXPECT_EQ(json::parse(call(json{{"id", "d"}, {"type", "report.crash"}}))["error"]["code"], "OUTBOX_FULL");
}

TEST_F(RequestsTest, RequestsThatBringTheWindowForwardAreBounded) {
  using namespace std::chrono_literals;
  EXPECT_EQ(flood(*client, "focus", 500), (std::map<std::string, int>{{"RATE_LIMITED", 490}, {"ok", 10}}));
  EXPECT_EQ(f.shell->focus_calls().size(), 10u);
  // All three types draw on one budget, so the focus requests above have used up this connection's
  // sign-in requests as well.
  EXPECT_EQ(flood(*client, "signin.request", 5)["RATE_LIMITED"], 5);
  Client second(path);
  EXPECT_EQ(flood(second, "auth.request", 50)["ok"], 10);
  Client third(path);
  EXPECT_EQ(flood(third, "focus", 50)["ok"], 10);  // all connections' 30 are spent now
  Client fourth(path);
  EXPECT_EQ(flood(fourth, "focus", 5)["ok"], 0);
  f.clock->advance(10s);
  // In ten seconds the connection regains five requests (one per 2 s) but the common share only
  // two (one per 5 s), and the smaller number decides.
  EXPECT_EQ(flood(*client, "focus", 5)["ok"], 2);
}

TEST_F(RequestsTest, EveryRequestIsLoggedWithClientTextCut) {
  testing::LogCapture logs;
  call(json{{"id", "1"}, {"type", "ping"}, {"app", "kestro"}});
  std::string long_type(300, 't');
  call(json{{"id", "2"}, {"type", long_type}, {"app", "kestro"}});
  std::string text = logs.text();
  EXPECT_THAT(text, ::testing::HasSubstr("[debug] ipc: ping from kestro"));
  EXPECT_THAT(text, ::testing::HasSubstr("[debug] ipc: " + std::string(128, 't') + "\u2026 from kestro"));
  // The check above finds the cut text in one line; this one makes sure that no captured line
  // carries a longer piece of it.
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(std::string(129, 't'))));
}

}  // namespace
}  // namespace orvane::link
