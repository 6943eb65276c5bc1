// IpcServer: the local socket server through which the suite's applications talk to the
// launcher (accept loop, one reader and one writer task per connection, a task for each request
// that has to wait, the registry of open connections). It runs on the executor it is started
// on (the launcher's: the runtime's socket thread); its methods may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error.h"
#include "link/protocol.h"
#include "link/rate_limit.h"
#include "platform/clock.h"

namespace orvane::link {

// A success payload already written as compact JSON text (object keys in byte order), for an
// answer a handler keeps ready rather than building it for every request. No text is null.
struct PayloadText {
  std::shared_ptr<const std::string> text;
};

// What a handler gives for one request: the answer's payload (as a value or as its text) or
// error when it is known at once (it is queued on the spot, behind the answers before it), or
// the task that works it out (run on a task of its own, concurrently with the connection's
// other requests).
using HandlerAnswer = std::variant<Result<nlohmann::json>, PayloadText, asio::awaitable<Result<nlohmann::json>>>;

// Answers one request of one connection. Called on the connection's reader, one request after
// the other: an answer given at once holds up the connection's later frames until it is given,
// so whatever has to wait goes into the task it returns. The request is the handler's: it may
// move from it.
using RequestHandler = std::function<HandlerAnswer(std::uint64_t connection_id, Request&& request)>;

struct ServerLimits {
  // Answers and events waiting to be written to one connection; a connection whose
  // application does not read them is closed when more would wait.
  std::size_t max_queued_bytes = 4 * 1024 * 1024;
  // Requests of one connection that wait on tasks of their own at the same time; further
  // frames are read only when one of them has been answered.
  std::size_t max_requests_in_flight = 64;
  // The log lines that clients cause, so that none can fill the day's log file (it stops at
  // kMaxLogFileBytes): the request lines, each connection's share and all connections'
  // together (a line written after some were left out says how many), and the lines of
  // connections' events (a refused peer, a broken frame, an overflowing queue, the count of a
  // connection's lines left out), all connections together.
  RateRule log_request_lines_each{100, std::chrono::seconds(10)};
  RateRule log_request_lines_all{500, std::chrono::seconds(10)};
  RateRule log_connection_lines_all{100, std::chrono::seconds(10)};
  // Steady time of those budgets; the system clock when empty.
  std::shared_ptr<const platform::Clock> clock{};
};

class IpcServer final : public AppLink {
 public:
  struct Impl;
  explicit IpcServer(std::shared_ptr<Impl> impl);
  // Calls stop().
  ~IpcServer() override;
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  // The socket path as given to start_ipc_server.
  std::string name() const override;
  // {"event": "app.close", "payload": payload} to every connection whose "hello" announced
  // exactly this application id.
  void send_app_close(std::string_view app_id, const nlohmann::json& payload) override;
  // {"event": name, "payload": payload} to every open connection.
  void broadcast_event(std::string_view name, const nlohmann::json& payload) override;
  // The announced application ids, sorted in byte order, each once.
  std::vector<std::string> connected_app_names() override;

  // Open connections: their ids (ascending) and announced names.
  std::vector<std::uint64_t> connection_ids() const;
  std::optional<std::string> connection_app(std::uint64_t id) const;
  std::size_t connection_count() const;

  // Stops accepting, closes every connection, removes the socket file and lets its lock go.
  // The launcher calls it once as the process ends, after its main loop.
  // Idempotent; does not wait for the connections' tasks to end.
  void stop() override;

 private:
  std::shared_ptr<Impl> impl_;
};

// Claims the socket path (see platform/local_socket.h), binds and listens on it, and starts
// the accept loop on `executor`. Failure: "E-GATE-010" "create pipe <name>: <reason>"; nothing
// is left running then.
Result<std::shared_ptr<IpcServer>> start_ipc_server_on(asio::any_io_executor executor, std::string name,
                                                       RequestHandler handler, ServerLimits limits = {});

// start_ipc_server_on with the executor of the calling task.
asio::awaitable<Result<std::shared_ptr<IpcServer>>> start_ipc_server(std::string name, RequestHandler handler,
                                                                     ServerLimits limits = {});

}  // namespace orvane::link
