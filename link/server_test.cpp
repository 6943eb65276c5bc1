/*
 * Drives the local socket server over real sockets and compares the answers, mostly as exact JSON
 * text. A test starts a server on a path in its own temporary folder, connects one or more
 * clients, and sends frames whose "type" picks how the handler behaves: at once, by a task, or
 * waiting on a signal. The handler and the test share a Gate, through which the test sees how many
 * requests wait and lets them go on one by one. Most tests run twice, on the worker pool and on
 * the socket thread; the last ones use the launcher's own request handler. Since the server works
 * on other threads, its state is polled with eventually() wherever it may lag behind what the
 * client sees.
 */
#include "link/server.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/async_sync.h"
#include "link/events.h"
#include "link/requests.h"
#include "link/test_support.h"

namespace orvane::link {
namespace {

using nlohmann::json;
using testing::Client;
using testing::eventually;
using ::testing::HasSubstr;
using testing::LogCapture;

// What the transport tests' handler shares with the test.
struct Gate {
  WakeSignal release;           // each notify lets one waiting "slow" request finish
  std::atomic<int> calls{0};    // requests that reached the handler
  std::atomic<int> running{0};  // "slow" requests waiting right now
  // The highest value running has reached; the test of the in-flight cap reads it at its end.
  std::atomic<int> max_running{0};
  std::atomic<int> finished{0};  // "slow" requests that finished
};

// The answer by a task. Its parameters are taken by value because the coroutine outlives the call
// that made it, and the shared gate stays alive as long as a request still waits on it. What it
// throws comes out where the task is awaited, not where it is created.
asio::awaitable<Result<json>> transport_handler(std::shared_ptr<Gate> gate, std::uint64_t connection, Request r) {
  gate->calls++;
  if (r.type == "slow") {
    int now = ++gate->running;
    int seen = gate->max_running.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends once a
    // value at least as high is stored: if requests numbered 1 and 2 race and 2 is stored first,
    // the one holding 1 finds 1 > 2 false and leaves it.
    while (now > seen && !gate->max_running.compare_exchange_weak(seen, now)) {
    }
    // running was raised before this wait, so a test that has seen it may notify before the wait
    // begins; the tests count on such an early notify not being lost.
    co_await gate->release.wait();
    // Lowered before the answer is returned, so a client that has read the answer no longer finds
    // this request in running.
    gate->running--;
    gate->finished++;
    co_return json{{"slow", r.id}};
  }
  if (r.type == "big") co_return json(std::string(70000, 'b'));
  if (r.type == "throw") throw std::runtime_error("boom");
  if (r.type == "conn") co_return json(connection);
  co_return json{{"type", r.type}};
}

// The transport tests' handler: "now", "big-now", "text-now", "no-text-now" and "throw-now" are
// answered at once, on the reader; every other type by transport_handler's task.
HandlerAnswer answer_request(std::shared_ptr<Gate> gate, std::uint64_t connection, Request r) {
  if (r.type == "now") {
    // Among the types answered at once this is the one that counts itself; those handed to
    // transport_handler are counted there.
    gate->calls++;
    return json{{"now", r.id}};
  }
  if (r.type == "big-now") return json(std::string(70000, 'b'));
  if (r.type == "text-now") return PayloadText{std::make_shared<const std::string>(R"({"a":[1,"b"]})")};
  if (r.type == "no-text-now") return PayloadText{};
  // Thrown by the handler call itself, on the reader, whereas "throw" fails inside a task. The
  // server has to turn both into an E-SYS-003 answer.
  if (r.type == "throw-now") throw std::runtime_error("boom at once");
  return transport_handler(std::move(gate), connection, std::move(r));
}

// Where the server runs: the runtime's workers (reads and writes may hop between four threads),
// or its socket thread, as in the launcher.
enum class Loop { workers, socket_thread };

// Holds one server and what it needs. A test calls start() first, with limits if it wants other
// than the defaults; a test that starts servers itself leaves `server` null and has to stop them
// itself.
class ServerTest : public ::testing::TestWithParam<Loop> {
 protected:
  // Runs after a failed fatal assertion too, so the server is stopped on that path as well.
  void TearDown() override { shut_down(); }

  asio::any_io_executor executor() {
    return GetParam() == Loop::workers ? runtime->executor() : runtime->socket_executor();
  }

  void start(ServerLimits limits = {}) {
    // The handler keeps its own reference to the gate, so a request that is still running does not
    // depend on the fixture's member.
    auto started = start_ipc_server_on(
        executor(), path.string(),
        [gate = gate](std::uint64_t c, Request r) { return answer_request(gate, c, std::move(r)); }, limits);
    ASSERT_TRUE(started.has_value()) << started.error();
    server = *started;
  }

  // Stops the server and waits for its connections to end, so no task outlives the test.
  void shut_down() {
    // Null when the test never called start().
    if (!server) return;
    server->stop();
    // stop() does not wait for the connections' tasks, so their end is seen by polling the
    // registry until it is empty.
    EXPECT_TRUE(eventually([&] { return server->connection_count() == 0; }));
    server.reset();
  }

  // Members are destroyed in reverse order: the server goes first and the runtime last, so the
  // executor is still there while the server is torn down.
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(RuntimeOptions{.workers = 4});
  orvane::testing::TempDir dir;
  std::filesystem::path path = dir / "link.sock";
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<IpcServer> server;
};

// The compact text of a minimal request: request("a", "now") gives {"id":"a","type":"now"}.
std::string request(std::string_view id, std::string_view type) { return json{{"id", id}, {"type", type}}.dump(); }

TEST_P(ServerTest, AnswersEveryKindOfFrameAndKeepsTheConnection) {
  start();
  Client c(path);
  struct Case {
    const char* name;
    std::string frames;  // raw bytes sent at once
    std::vector<std::string> answers;
  };
  // 65,536 bytes: a request padded with blanks.
  std::string largest = request("max", "echo");
  // Blanks after a JSON value are ignored by the parser, so the request stays valid while its body
  // has exactly the largest length allowed. One byte more is tried in
  // ALengthOverTheLimitEndsTheConnectionWithoutAnAnswer.
  largest.resize(kMaxFrameBody, ' ');
  // All cases go through the same connection, one after the other. Each has to list exactly the
  // answers its frames cause, because a frame left unread would be taken for the next case's
  // answer.
  const std::vector<Case> cases = {
      {"zero length",
       encode_frame(""),
       {R"({"error":{"code":"BAD_REQUEST","message":"invalid request: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},"id":"","ok":false})"}},
      {"no type",
       encode_frame(R"({"id":"a1"})"),
       {R"({"error":{"code":"BAD_REQUEST","message":"invalid request: missing field \"type\""},"id":"a1","ok":false})"}},
      {"not an object",
       encode_frame("[1,2,3]"),
       {R"({"error":{"code":"BAD_REQUEST","message":"invalid request: invalid value for \"id\": expected a string, found the number 2"},"id":"","ok":false})"}},
      {"garbage", encode_frame("\x01\x02garbage\xFF"), {}},
      {"other version",
       encode_frame(R"({"v":2,"id":"x","type":"echo"})"),
       {R"({"error":{"code":"PROTOCOL_UNSUPPORTED","message":"protocol version not supported"},"id":"x","ok":false})"}},
      {"largest frame", encode_frame(largest), {R"({"id":"max","ok":true,"payload":{"type":"echo"}})"}},
      {"unknown keys",
       encode_frame(R"({"id":"u","type":"echo","extra":{"deep":[1]}})"),
       {R"({"id":"u","ok":true,"payload":{"type":"echo"}})"}},
      {"pipelined",
       encode_frame(request("p1", "echo")) + encode_frame(request("p2", "echo")) + encode_frame(request("p3", "echo")),
       {R"({"id":"p1","ok":true,"payload":{"type":"echo"}})", R"({"id":"p2","ok":true,"payload":{"type":"echo"}})",
        R"({"id":"p3","ok":true,"payload":{"type":"echo"}})"}},
      {"handler throws",
       encode_frame(request("t", "throw")),
       {R"({"error":{"code":"E-SYS-003","message":"boom"},"id":"t","ok":false})"}},
      {"answered at once", encode_frame(request("n", "now")), {R"({"id":"n","ok":true,"payload":{"now":"n"}})"}},
      {"answered at once with a payload text",
       encode_frame(request("x1", "text-now")) + encode_frame(request("x2", "no-text-now")),
       {R"({"id":"x1","ok":true,"payload":{"a":[1,"b"]}})", R"({"id":"x2","ok":true,"payload":null})"}},
      {"handler throws at once",
       encode_frame(request("tn", "throw-now")),
       {R"({"error":{"code":"E-SYS-003","message":"boom at once"},"id":"tn","ok":false})"}},
      {"pipelined, at once and by tasks",
       encode_frame(request("m1", "now")) + encode_frame(request("m2", "echo")) + encode_frame(request("m3", "now")),
       {R"({"id":"m1","ok":true,"payload":{"now":"m1"}})", R"({"id":"m2","ok":true,"payload":{"type":"echo"}})",
        R"({"id":"m3","ok":true,"payload":{"now":"m3"}})"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    const int calls_before = gate->calls;
    c.send_raw(cs.frames);
    if (cs.answers.empty()) {  // only its shape is fixed: an error for the id ""
      auto body = c.read_frame();
      ASSERT_TRUE(body);
      auto answer = json::parse(*body);
      EXPECT_EQ(answer["id"], "");
      EXPECT_EQ(answer["error"]["code"], "BAD_REQUEST");
      continue;
    }
    // Compared as multisets: answers worked out by tasks may overtake one another, but one that is
    // missing or sent twice still shows.
    std::multiset<std::string> expected(cs.answers.begin(), cs.answers.end()), got;
    for (std::size_t i = 0; i < cs.answers.size(); ++i) {
      auto body = c.read_frame();
      ASSERT_TRUE(body);
      got.insert(*body);
    }
    EXPECT_EQ(got, expected);
    if (std::string(cs.name) == "other version") {
      // A request of another protocol version is turned down before it reaches the handler.
      EXPECT_EQ(gate->calls, calls_before);
    }
  }
  // None of the cases, malformed bodies included, cost the connection: a body that cannot be used
  // is answered with an error and the next frame is read.
  EXPECT_EQ(server->connection_count(), 1u);
}

TEST_P(ServerTest, FragmentedFramesAreReassembled) {
  start();
  Client c(path);
  // Two frames back to back, so the server also has to find the border between them when the bytes
  // arrive one at a time.
  std::string bytes = encode_frame(request("f1", "echo")) + encode_frame(request("f2", "echo"));
  for (char b : bytes) {
    c.send_raw(std::string_view(&b, 1));
    // Gives the server time to read each byte alone; without a pause the socket could hand over
    // many bytes in one read and the test would show little.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // "echo" is answered by a task, yet a fixed order can be expected here: the 25 bytes of f2's
  // body alone take 25 pauses of 200 microseconds, 5 ms, after f1 is complete.
  EXPECT_EQ(c.read_frame(), R"({"id":"f1","ok":true,"payload":{"type":"echo"}})");
  EXPECT_EQ(c.read_frame(), R"({"id":"f2","ok":true,"payload":{"type":"echo"}})");
}

TEST_P(ServerTest, ALengthOverTheLimitEndsTheConnectionWithoutAnAnswer) {
  LogCapture logs;
  start();
  Client c(path);
  auto header = frame_header(static_cast<std::uint32_t>(kMaxFrameBody + 1));
  // Only the header is sent. The server has to act on the announced length of 65,537 alone,
  // without waiting for a body.
  c.send_raw(std::string_view(header.data(), header.size()));
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_TRUE(eventually([&] { return server->connection_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return logs.contains("[warn] core: pipe read: frame larger than 64 KB"); }))
      << logs.text();
}

TEST_P(ServerTest, AnAnswerTooLargeForAFrameIsReplacedByAnError) {
  start();
  Client c(path);
  // The 70,036 bytes are the whole answer, not just its payload: 70,000 letters, their 2 quotes,
  // and 34 bytes for {"id":"big1","ok":true,"payload":}. The same limit is checked on both ways to
  // answer, by a task here and at once below.
  EXPECT_EQ(
      c.call(json{{"id", "big1"}, {"type", "big"}}),
      R"({"error":{"code":"RESPONSE_TOO_LARGE","message":"the answer of 70036 bytes is larger than the 65536-byte frame limit"},"id":"big1","ok":false})");
  EXPECT_EQ(
      c.call(json{{"id", "big2"}, {"type", "big-now"}}),
      R"({"error":{"code":"RESPONSE_TOO_LARGE","message":"the answer of 70036 bytes is larger than the 65536-byte frame limit"},"id":"big2","ok":false})");
  EXPECT_EQ(c.call(json{{"id", "after"}, {"type", "echo"}}), R"({"id":"after","ok":true,"payload":{"type":"echo"}})");
}

TEST_P(ServerTest, ASlowRequestDoesNotHoldUpLaterOnes) {
  start();
  Client c(path);
  c.send_body(request("slow1", "slow"));
  c.send_body(request("fast1", "echo"));
  // The gate has not been notified yet, so slow1 cannot have finished; reading fast1 first shows
  // that the reader went on past the waiting request.
  EXPECT_EQ(c.read_frame(), R"({"id":"fast1","ok":true,"payload":{"type":"echo"}})");
  gate->release.notify();
  EXPECT_EQ(c.read_frame(), R"({"id":"slow1","ok":true,"payload":{"slow":"slow1"}})");
}

TEST_P(ServerTest, RequestsInFlightAreCappedPerConnection) {
  start(ServerLimits{.max_requests_in_flight = 2});
  Client c(path);
  constexpr int kRequests = 10;
  std::string frames;
  for (int i = 0; i < kRequests; ++i) frames += encode_frame(request("s" + std::to_string(i), "slow"));
  // All ten requests are sent at once, so it is the server that has to hold eight of them back.
  c.send_raw(frames);
  std::set<std::string> answered;
  for (int left = kRequests; left > 0; --left) {
    // Waits until the cap is filled again before letting the next one go: with 10 to 3 requests
    // left, 2 run; with 1 left, 1 runs. Releasing earlier could let requests pass one by one
    // without ever reaching the cap.
    ASSERT_TRUE(eventually([&] { return gate->running == std::min(2, left); })) << "left " << left;
    gate->release.notify();
    auto body = c.read_frame();
    ASSERT_TRUE(body);
    // Either of the two waiting requests may be the one released, so ids are collected without
    // assuming an order.
    answered.insert(json::parse(*body)["id"].get<std::string>());
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kRequests));
  // Exactly 2: the cap was reached and never exceeded.
  EXPECT_EQ(gate->max_running, 2);
}

TEST_P(ServerTest, AnswersGivenAtOnceTakeNoPermit) {
  // slow1 takes the single permit and keeps it until the gate is notified. If an answer given at
  // once needed a permit too, n1 and n2 could not be answered before that and the first read below
  // would get nothing.
  start(ServerLimits{.max_requests_in_flight = 1});
  Client c(path);
  c.send_body(request("slow1", "slow"));
  c.send_body(request("n1", "now"));
  c.send_body(request("n2", "now"));
  EXPECT_EQ(c.read_frame(), R"({"id":"n1","ok":true,"payload":{"now":"n1"}})");
  EXPECT_EQ(c.read_frame(), R"({"id":"n2","ok":true,"payload":{"now":"n2"}})");
  EXPECT_EQ(gate->running, 1);
  gate->release.notify();
  EXPECT_EQ(c.read_frame(), R"({"id":"slow1","ok":true,"payload":{"slow":"slow1"}})");
}

// Answers given at once leave in the order of their requests, also when the application reads
// them only after far more than its socket holds has piled up, and while events are sent to it
// from another thread.
TEST_P(ServerTest, AnswersKeepTheirOrderWhenTheApplicationReadsLate) {
  start();
  Client c(path);
  constexpr int kRequests = 6000;  // about 1.5 MB of answers
  constexpr int kEvents = 300;
  // The id comes back twice in a "now" answer, as "id" and inside the payload, so the longest
  // answer, with an id of 204 characters, has 448 bytes. The whole backlog has to stay below the
  // default max_queued_bytes of 4 MiB, or the server would close this connection; mind that when
  // raising kRequests or the length.
  auto id_of = [](int i) { return std::string(200, 'o') + std::to_string(i); };
  std::string frames;
  for (int i = 0; i < kRequests; ++i) frames += encode_frame(request(id_of(i), "now"));
  std::thread events([&] {
    for (int i = 0; i < kEvents; ++i) server->broadcast_event("tick", json(i));
  });
  // No answer is read until all requests are sent, so the server has to go on reading while its
  // answers pile up.
  c.send_raw(frames);
  events.join();
  int answers = 0;
  int ticks = 0;
  while (answers < kRequests || ticks < kEvents) {
    auto body = c.read_frame();
    ASSERT_TRUE(body) << answers << " answers and " << ticks << " events read";
    auto value = json::parse(*body);
    if (value.contains("event")) {
      // Each stream is checked against its own counter: events carry their index as payload,
      // answers their index in the id. How the two are interleaved is left open, as the events
      // come from another thread.
      ASSERT_EQ(value["payload"], ticks) << *body;
      ++ticks;
    } else {
      ASSERT_EQ(value["id"], id_of(answers));
      ++answers;
    }
  }
  EXPECT_EQ(c.call(json{{"id", "end"}, {"type", "now"}}), R"({"id":"end","ok":true,"payload":{"now":"end"}})");
}

TEST_P(ServerTest, ConnectionIdsCountUpAndAreNeverReused) {
  start();
  {
    Client a(path), b(path);
    EXPECT_EQ(a.call(json{{"id", "a"}, {"type", "conn"}}), R"({"id":"a","ok":true,"payload":1})");
    EXPECT_EQ(b.call(json{{"id", "b"}, {"type", "conn"}}), R"({"id":"b","ok":true,"payload":2})");
    EXPECT_EQ(server->connection_ids(), (std::vector<std::uint64_t>{1, 2}));
  }
  // Only when both earlier connections are out of the registry would an id be free for reuse; c
  // has to get 3 even then.
  ASSERT_TRUE(eventually([&] { return server->connection_count() == 0; }));
  Client c(path);
  EXPECT_EQ(c.call(json{{"id", "c"}, {"type", "conn"}}), R"({"id":"c","ok":true,"payload":3})");
}

TEST_P(ServerTest, HelloAndByeSetAndClearTheConnectionsApplication) {
  start();
  Client c(path);
  // The client is the first connection of a fresh server, so its id is 1.
  auto app = [&] { return server->connection_app(1); };
  c.call(json{{"id", "1"}, {"type", "hello"}, {"app", "kestro"}});
  EXPECT_EQ(app(), "kestro");
  c.call(json{{"id", "2"}, {"type", "hello"}, {"app", ""}});
  // An empty "app" leaves the name announced before in place.
  EXPECT_EQ(app(), "kestro");
  c.call(json{{"id", "3"}, {"type", "bye"}, {"app", "kestro"}});
  EXPECT_EQ(app(), std::nullopt);
  EXPECT_EQ(server->connection_count(), 1u);  // "bye" does not close
  c.call(json{{"id", "4"}, {"type", "hello"}, {"app", "vantel"}});
  c.call(json{{"id", "5"}, {"type", "hello"}, {"app", "kestro"}});
  // A second "hello" replaces the name, without a "bye" in between.
  EXPECT_EQ(app(), "kestro");
}

TEST_P(ServerTest, AClientLeavingMidRequestStillHasItsRequestFinished) {
  start();
  {
    Client c(path);
    c.send_body(request("gone", "slow"));
    // The client may leave only after the handler has the request; otherwise the test could pass
    // or fail on a request that was never read.
    ASSERT_TRUE(eventually([&] { return gate->running == 1; }));
  }
  // The connection leaves the registry while its request still waits at the gate, so a waiting
  // task does not keep it listed.
  ASSERT_TRUE(eventually([&] { return server->connection_count() == 0; }));
  gate->release.notify();
  // The handler's work runs to its end although nobody is left to read the answer.
  EXPECT_TRUE(eventually([&] { return gate->finished == 1; }));
  Client next(path);
  EXPECT_EQ(next.call(json{{"id", "n"}, {"type", "echo"}}), R"({"id":"n","ok":true,"payload":{"type":"echo"}})");
}

TEST_P(ServerTest, WritingToAClosedPeerRaisesNoSignal) {
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);  // a SIGPIPE would end this test's process
  start();
  // Whether a write meets a closed peer depends on timing, so 2,000 answers are provoked in each
  // of several rounds.
  for (int round = 0; round < 5; ++round) {
    Client c(path);
    std::string frames;
    for (int i = 0; i < 2000; ++i) frames += encode_frame(request(std::string(200, 'i') + std::to_string(i), "echo"));
    c.send_raw(frames);
    c.close();  // without reading a single answer
  }
  ASSERT_TRUE(eventually([&] { return server->connection_count() == 0; }));
  Client after(path);
  EXPECT_EQ(after.call(json{{"id", "alive"}, {"type", "echo"}}),
            R"({"id":"alive","ok":true,"payload":{"type":"echo"}})");
  // The signal's handling belongs to the whole process, so the earlier one is put back for the
  // tests that follow.
  sigaction(SIGPIPE, &old, nullptr);
}

TEST_P(ServerTest, AConnectionThatStopsReadingIsClosedAtTheQueueLimit) {
  LogCapture logs;
  start();
  Client idle(path);
  Client reader(path);
  // The announced names tell below which of the two connections is still open.
  idle.call(json{{"id", "h"}, {"type", "hello"}, {"app", "idle"}});
  reader.call(json{{"id", "h"}, {"type", "hello"}, {"app", "reader"}});

  constexpr int kEvents = 120;  // 120 x 50 KB: past the socket's buffer and the 4 MiB queue
  std::atomic<int> read_events{0};
  // Reads while the events are being sent; a reader that began only afterwards would reach the
  // queue limit just like `idle`. The 120 events hold 6,000,000 letters, well over the 4,194,304
  // bytes of the queue.
  std::thread reading([&] {
    while (read_events < kEvents) {
      if (!reader.read_frame()) return;
      read_events++;
    }
  });
  for (int i = 0; i < kEvents; ++i) server->broadcast_event("bulk", json(std::string(50000, 'x')));
  reading.join();
  // Closing the connection that does not read must not cost the other one a single event.
  EXPECT_EQ(read_events, kEvents);
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(eventually([&] { return server->connected_app_names() == std::vector<std::string>{"reader"}; }));
  EXPECT_TRUE(logs.contains("more than 4194304 bytes of answers and events are waiting to be read, closing it"))
      << logs.text();
}

TEST_P(ServerTest, AnswersCountAgainstTheQueueLimitToo) {
  LogCapture logs;
  // Each answer has over 400 bytes, since the id of more than 200 characters is in it twice. The
  // 4,000 answers therefore go far past the 64 KiB allowed here, also after the socket's own
  // buffer has taken its part.
  start(ServerLimits{.max_queued_bytes = 64 * 1024});
  Client c(path);
  std::string frames;  // about 1 MB of answers, none of them read
  for (int i = 0; i < 4000; ++i) frames += encode_frame(request(std::string(200, 'q') + std::to_string(i), "now"));
  try {
    c.send_raw(frames);
  } catch (const std::runtime_error&) {
    // The server may close the connection before the last request is sent.
  }
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_TRUE(eventually([&] { return server->connection_count() == 0; }));
  EXPECT_TRUE(logs.contains("more than 65536 bytes of answers and events are waiting to be read, closing it"))
      << logs.text();
}

TEST_P(ServerTest, NoClientCanFillTheLog) {
  using namespace std::chrono_literals;
  LogCapture logs;
  auto clock = std::make_shared<platform::fake::FakeClock>();
  // The fake clock moves only when the test advances it, so no budget refills in the meantime and
  // the numbers of lines below are exact.
  start(ServerLimits{.log_request_lines_each = {5, 1h}, .log_request_lines_all = {8, 1h}, .clock = clock});
  // Counts the log lines written for "now" requests, over all connections.
  auto request_lines = [&] {
    const std::string text = logs.text();
    std::size_t n = 0;
    for (std::size_t at = text.find("] ipc: now from"); at != std::string::npos;
         at = text.find("] ipc: now from", at + 1))
      ++n;
    return n;
  };
  // One client floods: its share is written, the rest left out.
  Client flood(path);
  std::string frames;
  for (int i = 0; i < 2000; ++i) frames += encode_frame(request(std::to_string(i), "now"));
  flood.send_raw(frames);
  // Reading every answer first makes sure that all 2,000 requests have been handled before the
  // lines are counted.
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(flood.read_frame()) << i;
  EXPECT_EQ(request_lines(), 5u);
  // Another client still gets lines, until the share of all clients is spent.
  Client other(path);
  for (int i = 0; i < 5; ++i) other.call(json{{"id", "o" + std::to_string(i)}, {"type", "now"}});
  // The second client has 5 lines of its own, but of the 8 for all clients the first has used 5,
  // so 3 of its requests are logged and 2 are not.
  EXPECT_EQ(request_lines(), 8u);
  // An hour gives the flooding client one line again, which says how many were left out; its
  // end says how many followed.
  clock->advance(1h);
  // Of these ten requests the first is logged and reports the 2000 - 5 = 1995 left out before it.
  // The other nine find the budget spent again and are reported when the connection closes.
  for (int i = 0; i < 10; ++i) flood.call(json{{"id", "late" + std::to_string(i)}, {"type", "now"}});
  EXPECT_TRUE(logs.contains("ipc: now from  (1995 earlier request lines of this connection left out)")) << logs.text();
  EXPECT_EQ(request_lines(), 9u);
  flood.close();
  EXPECT_TRUE(eventually([&] { return logs.contains("core: pipe connection 1: 9 more request lines left out"); }))
      << logs.text();
  // The rest of the program still writes its lines.
  log("info", "core", "after the flood");
  EXPECT_TRUE(logs.contains("after the flood"));
}

// Has to run as root: the child process changes to user 65534, and the expected log line names 0
// as the server's user.
TEST_P(ServerTest, ThePeerMustBeThisUser) {
  LogCapture logs;
  start();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // Built before the fork, as is the address. The child is a copy of a process with several
  // threads, where another thread may have held a lock such as the allocator's, so it makes plain
  // system calls and leaves with _exit.
  const std::string frame = encode_frame(request("x", "echo"));

  // Another user; exit 0 when it saw what `expect_refused_connect` asks for.
  auto run_as_nobody = [&](bool expect_refused_connect) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(20);
      // The group goes first: once the user has been given up, the process may no longer change
      // its group.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::_exit(expect_refused_connect && errno == EACCES ? 0 : 11);
      }
      if (expect_refused_connect) ::_exit(12);
      // The server may have closed already; then the send fails, and the read ends at once.
      (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      char c;
      ssize_t n = ::read(fd, &c, 1);  // closed without an answer (reset: our frame was never read)
      ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 14);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The code tells what went wrong: 10 the user could not be changed, 11 connecting failed
    // unexpectedly, 12 it succeeded unexpectedly, 14 the server answered or the read failed
    // otherwise, 100 a signal such as the alarm ended the child.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  };

  // The socket (0600) in its private folder cannot even be reached.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(run_as_nobody(true), 0);

  // Opened up by hand, it is reached, and the server turns the peer away.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  // Connecting to a Unix socket needs write permission on it, and 0711 on the folder lets others
  // pass through without listing it. Both are changed after the start, as a folder open to others
  // is refused when the path is claimed.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_EQ(run_as_nobody(false), 0);
  EXPECT_TRUE(eventually([&] {
    return logs.contains("pipe connection refused: peer uid 65534 is not this user's (0)");
  })) << logs.text();
  EXPECT_EQ(server->connection_count(), 0u);
  EXPECT_EQ(gate->calls, 0);
  Client mine(path);
  // The payload is this connection's id: 1 means that the refused peer was not given one.
  EXPECT_EQ(mine.call(json{{"id", "c"}, {"type", "conn"}}), R"({"id":"c","ok":true,"payload":1})");
}

// A socket bound at `path` by hand; listening when `listen_too`. Returns its descriptor.
int bind_by_hand(const std::filesystem::path& path, bool listen_too) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and the last byte is never copied to, so the path always ends with a zero.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  if (listen_too) {
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  // The caller closes the descriptor. Closing does not remove the socket's file, which is how the
  // test below gets a stale one.
  return fd;
}

TEST_P(ServerTest, StartClaimsThePathSafely) {
  // Starts a server without touching the fixture's `server`, so each block stops its own. Every
  // block uses a path of its own and does not depend on the ones before.
  auto try_start = [&](const std::filesystem::path& p) {
    return start_ipc_server_on(executor(), p.string(), [gate = gate](std::uint64_t c, Request r) {
      return transport_handler(gate, c, std::move(r));
    });
  };
  // Starts a server that is expected to fail and returns the error's text. Fatal assertions need a
  // function returning void, so an unexpected success is recorded and gives an empty text, which
  // then fails the caller's comparison too.
  auto message = [&](const std::filesystem::path& p) {
    auto s = try_start(p);
    EXPECT_FALSE(s.has_value());
    if (s) return std::string();
    EXPECT_EQ(s.error().code, "E-GATE-010");
    return s.error().message;
  };

  // A missing folder is created for the user alone; the socket is the user's alone.
  {
    auto p = dir / "a" / "b" / "link.sock";
    auto s = try_start(p);
    ASSERT_TRUE(s.has_value()) << s.error();
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a" / "b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second server on the same path is refused while the first runs ...
    EXPECT_THAT(message(p), HasSubstr("create pipe " + p.string() + ": another launcher holds"));
    // ... and takes over once it has stopped, which removed its socket.
    (*s)->stop();
    // symlink_status looks at the entry itself rather than at what a link points to, so anything
    // left under this name would be found.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(p)));
    auto again = try_start(p);
    ASSERT_TRUE(again.has_value()) << again.error();
    (*again)->stop();
  }
  // A socket left by a server that has ended is recovered.
  {
    auto p = dir / "stale.sock";
    ::close(bind_by_hand(p, true));
    // Makes sure that the file has outlived its descriptor; otherwise the start below would find a
    // free path and show nothing.
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(p)));
    auto s = try_start(p);
    ASSERT_TRUE(s.has_value()) << s.error();
    Client c(p);
    EXPECT_EQ(c.call(json{{"id", "s"}, {"type", "echo"}}), R"({"id":"s","ok":true,"payload":{"type":"echo"}})");
    c.close();
    (*s)->stop();
    EXPECT_TRUE(eventually([&] { return (*s)->connection_count() == 0; }));
  }
  // A socket somebody serves is left alone.
  {
    auto p = dir / "live.sock";
    // Listening is enough to count as served; nobody ever accepts on this socket. It has to stay
    // open until the file has been checked.
    int live = bind_by_hand(p, true);
    EXPECT_EQ(message(p), "create pipe " + p.string() +
                              ": a server is already listening there: Address already in use (os error 98)");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(p)));
    ::close(live);
  }
  // Anything else at the path is left alone.
  {
    auto p = dir / "file.sock";
    std::ofstream(p) << "keep me";
    EXPECT_EQ(message(p),
              "create pipe " + p.string() + ": something other than a socket is in the way: File exists (os error 17)");
    std::ifstream in(p);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep me");
  }
  // A folder that others can open is refused.
  {
    auto open_dir = dir / "open";
    std::filesystem::create_directory(open_dir);
    ::chmod(open_dir.c_str(), 0755);
    // The mode was set with chmod because the one given by create_directory depends on the
    // process's umask.
    EXPECT_EQ(message(open_dir / "link.sock"), "create pipe " + (open_dir / "link.sock").string() + ": folder \"" +
                                                   open_dir.string() + "\" can be opened by other users");
  }
  EXPECT_EQ(message(""), "create pipe : No such file or directory (os error 2)");
  // A file name of 120 characters is fine for the file system, but a Unix socket address on Linux
  // has room for 108 bytes of path, so it is the address that is too small.
  auto long_path = dir / std::string(120, 'n');
  EXPECT_EQ(message(long_path), "create pipe " + long_path.string() + ": File name too long (os error 36)");
}

TEST_P(ServerTest, StartsFromATaskOfTheRuntime) {
  // Starts through the coroutine, which takes the executor of the task it runs in. The test's
  // parameter is not used here, so both runs do the same. The handler captures nothing, so its
  // coroutine needs nothing from the lambda object.
  auto s = runtime->block_on(start_ipc_server(
      path.string(), [](std::uint64_t, Request) -> asio::awaitable<Result<json>> { co_return json("up"); }));
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ((*s)->name(), path.string());
  Client c(path);
  EXPECT_EQ(c.call(json{{"id", "1"}, {"type", "x"}}), R"({"id":"1","ok":true,"payload":"up"})");
  c.close();
  (*s)->stop();
  EXPECT_TRUE(eventually([&] { return (*s)->connection_count() == 0; }));
}

TEST_P(ServerTest, EventsReachAllConnectionsOrThoseOfOneApplication) {
  start();
  // Two connections of one application, one of another, and one that never says "hello".
  Client k1(path), k2(path), v(path), anon(path);
  k1.call(json{{"id", "h"}, {"type", "hello"}, {"app", "kestro"}});
  k2.call(json{{"id", "h"}, {"type", "hello"}, {"app", "kestro"}});
  v.call(json{{"id", "h"}, {"type", "hello"}, {"app", "vantel"}});
  // "kestro" is listed once although two connections announced it.
  EXPECT_EQ(server->connected_app_names(), (std::vector<std::string>{"kestro", "vantel"}));

  // Events and answers share one ordered queue per connection: a ping's answer arriving first
  // proves that no event was queued before it.
  auto next_is_answer = [](Client& c, const char* id) {
    std::string body = c.call(json{{"id", id}, {"type", "echo"}});
    return c.events.empty() && json::parse(body)["id"] == id;
  };

  server->send_app_close("kestro", json{{"reason", "update"}});
  // Ids are matched exactly, case included: nobody gets this event, which the checks below confirm
  // for all four connections.
  server->send_app_close("Kestro", json{{"reason", "update"}});
  const std::string close_event = R"({"event":"app.close","payload":{"reason":"update"}})";
  EXPECT_EQ(k1.read_frame(), close_event);
  EXPECT_EQ(k2.read_frame(), close_event);
  EXPECT_TRUE(next_is_answer(k1, "k1"));
  EXPECT_TRUE(next_is_answer(k2, "k2"));
  EXPECT_TRUE(next_is_answer(v, "v"));
  EXPECT_TRUE(next_is_answer(anon, "a"));

  // After "bye" a connection still hears what goes to everyone, but no longer "app.close".
  k1.call(json{{"id", "b"}, {"type", "bye"}});
  server->send_app_close("kestro", json{{"reason", "update"}});
  server->broadcast_event("launcher.shutdown", shutdown_payload("pause"));
  const std::string shutdown = R"({"event":"launcher.shutdown","payload":{"reason":"pause"}})";
  // The first frame after "bye" is the shutdown, so the "app.close" sent just before did not go to
  // k1, while k2 gets both, in the order they were sent.
  EXPECT_EQ(k1.read_frame(), shutdown);
  EXPECT_EQ(k2.read_frame(), close_event);
  EXPECT_EQ(k2.read_frame(), shutdown);
  EXPECT_EQ(v.read_frame(), shutdown);
  EXPECT_EQ(anon.read_frame(), shutdown);
  EXPECT_TRUE(next_is_answer(k1, "k1b"));
  // k1 has withdrawn its name, but k2 still announces "kestro".
  EXPECT_EQ(server->connected_app_names(), (std::vector<std::string>{"kestro", "vantel"}));
}

INSTANTIATE_TEST_SUITE_P(Loops, ServerTest, ::testing::Values(Loop::workers, Loop::socket_thread),
                         [](const ::testing::TestParamInfo<Loop>& info) {
                           // Names the two runs in the test report; without this they would be
                           // numbered 0 and 1.
                           return info.param == Loop::workers ? std::string("Workers") : std::string("SocketThread");
                         });

TEST(ShutdownPayloadTest, CarriesTheRestartDelayOnlyForAnUpdate) {
  EXPECT_EQ(compact_json(shutdown_payload("update")), R"({"reason":"update","restartInSec":10})");
  EXPECT_EQ(compact_json(shutdown_payload("pause")), R"({"reason":"pause"})");
  EXPECT_EQ(compact_json(shutdown_payload("logoff")), R"({"reason":"logoff"})");
}

TEST(StateLinkTest, TheStatesSlotDecidesWhetherEventsGoAnywhere) {
  testing::StateFixture f;
  // The slot is still empty: asking for names gives an empty list, and the two sends below have to
  // return without doing anything.
  EXPECT_TRUE(connected_app_names(*f.state).empty());
  broadcast_event(*f.state, "launcher.shutdown", shutdown_payload("pause"));  // no server: nothing
  send_app_close(*f.state, "kestro", json::object());

  auto path = f.dir / "link.sock";
  auto server = start_ipc_server_on(f.runtime->executor(), path.string(), request_handler(f.state, f.focus_hook()));
  ASSERT_TRUE(server.has_value()) << server.error();
  // From here on the same three functions reach the server through the state.
  ASSERT_TRUE(f.state->ipc_server.store(*server));
  {
    Client c(path);
    c.call(json{{"id", "h"}, {"type", "hello"}, {"app", "kestro"}});
    EXPECT_EQ(connected_app_names(*f.state), std::vector<std::string>{"kestro"});
    send_app_close(*f.state, "kestro", json{{"reason", "update"}});
    EXPECT_EQ(c.read_frame(), R"({"event":"app.close","payload":{"reason":"update"}})");
    broadcast_event(*f.state, "launcher.shutdown", shutdown_payload("update"));
    EXPECT_EQ(c.read_frame(), R"({"event":"launcher.shutdown","payload":{"reason":"update","restartInSec":10}})");
  }
  (*server)->stop();
  EXPECT_TRUE(eventually([&] { return (*server)->connection_count() == 0; }));
  // Empties the slot so that the state no longer holds the server, whose handler was made from
  // that same state.
  f.state->ipc_server.store(nullptr);
}

TEST(LoadTest, ManyClientsWithPipelinedPingsEachGetEveryAnswerOnce) {
  testing::StateFixture f;
  auto path = f.dir / "link.sock";
  // On the socket thread, as in the launcher: every connection on one thread.
  auto started =
      start_ipc_server_on(f.runtime->socket_executor(), path.string(), request_handler(f.state, f.focus_hook()));
  ASSERT_TRUE(started.has_value()) << started.error();
  auto server = *started;
  // Counted after the server has started and before the first client, so the listening socket is
  // included and the number has to come back exactly once all clients are gone.
  const std::size_t descriptors_before = testing::open_descriptor_count();

  constexpr int kClients = 200;
  constexpr int kPings = 200;
  constexpr int kThreads = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread takes every twentieth client: thread 3 runs 3, 23, 43 up to 183, ten in all,
      // one after the other. So at most 20 clients are connected at a time, 200 over the whole
      // test.
      for (int k = t; k < kClients; k += kThreads) {
        try {
          Client c(path);
          std::string frames;
          for (int i = 0; i < kPings; ++i) {
            // The client's number is part of the id, so an answer delivered to the wrong
            // connection would be noticed as well as a lost or repeated one.
            frames += encode_frame(json{{"id", std::to_string(k) + ":" + std::to_string(i)}, {"type", "ping"}}.dump());
          }
          c.send_raw(frames);
          std::multiset<std::string> ids;
          for (int i = 0; i < kPings; ++i) {
            auto body = c.read_frame();
            // A connection that ends early is not counted here; the ids missing from the set are
            // counted below.
            if (!body) break;
            auto answer = json::parse(*body);
            if (answer["ok"] != true || answer["payload"]["pong"] != true) failures++;
            ids.insert(answer["id"].get<std::string>());
          }
          for (int i = 0; i < kPings; ++i) {
            // count() on a multiset also finds repeats: 0 is a lost answer, 2 a doubled one.
            if (ids.count(std::to_string(k) + ":" + std::to_string(i)) != 1) failures++;
          }
          if (ids.size() != kPings) failures++;
        } catch (const std::exception&) {
          failures++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(eventually([&] { return server->connection_count() == 0; }));
  // Polled because descriptors may be closed slightly after the connections leave the registry.
  // One that stayed open for each client would show as 200 too many.
  EXPECT_TRUE(eventually([&] { return testing::open_descriptor_count() == descriptors_before; }))
      << testing::open_descriptor_count() << " descriptors open, " << descriptors_before << " before";
  server->stop();
}

}  // namespace
}  // namespace orvane::link
