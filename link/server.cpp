#include "link/server.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "core/async_sync.h"
#include "core/log.h"
#include "core/runtime.h"
#include "platform/local_socket.h"

namespace orvane::link {
namespace {

using nlohmann::json;
using Protocol = asio::local::stream_protocol;
using Socket = Protocol::socket;
using Acceptor = Protocol::acceptor;
using Strand = asio::strand<asio::any_io_executor>;

constexpr std::size_t kReadChunk = 32 * 1024;
// Frames handed to one gathered write at most.
constexpr std::size_t kWriteBatchItems = 256;
constexpr std::size_t kWriteBatchBytes = 1024 * 1024;
constexpr std::chrono::milliseconds kAcceptRetryPause{200};
std::string describe(const platform::SocketError& e) {
  if (e.errnum == 0) return e.description;
  if (e.description.empty()) return os_error_text(e.errnum);
  return e.description + ": " + os_error_text(e.errnum);
}

// The ends of a read that need no log line: the application closed its end, or the connection
// was closed here.
bool quiet_end(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::not_connected || ec == asio::error::shut_down;
}

// One open connection: its socket (used on its strand only), its outgoing queue (any thread)
// and the permits of the requests it may have running.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::uint64_t id, Strand strand, Socket socket, const ServerLimits& limits)
      : id_(id),
        strand_(std::move(strand)),
        socket_(std::move(socket)),
        max_queued_(limits.max_queued_bytes),
        in_flight_(std::max<std::size_t>(1, limits.max_requests_in_flight)) {}

  std::uint64_t id() const { return id_; }
  const Strand& strand() const { return strand_; }
  Socket& socket() { return socket_; }
  AsyncSemaphore& in_flight() { return in_flight_; }
  WakeSignal& wake() { return wake_; }
  bool closing() const { return closing_.load(); }

  // Queues one body for the writer. Any thread. False when the connection no longer takes
  // any: it has ended, or this push would pass the queue's limit (the connection is closed
  // then).
  bool push(std::string text) {
    bool notify = false;
    bool overflow = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      const std::size_t cost = text.size() + kFrameHeaderSize;
      if (queued_bytes_ + cost > max_queued_) {
        closed_ = true;
        overflow = true;
        queue_.clear();
        queued_bytes_ = 0;
      } else {
        notify = queue_.empty();
        queued_bytes_ += cost;
        queue_.push_back(std::move(text));
      }
    }
    if (overflow) {
      log("warn", "core",
          fmt::format("pipe connection {}: more than {} bytes of answers and events are waiting to be read, "
                      "closing it",
                      id_, max_queued_));
      close_soon();
      wake_.notify();
      return false;
    }
    if (notify) wake_.notify();
    return true;
  }

  // Moves the next bodies to write into `batch`. False when the connection takes no more.
  bool take_batch(std::vector<std::string>& batch) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    std::size_t bytes = 0;
    while (!queue_.empty() && batch.size() < kWriteBatchItems && bytes < kWriteBatchBytes) {
      bytes += queue_.front().size() + kFrameHeaderSize;
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    queued_bytes_ -= bytes;
    return true;
  }

  // Any thread: closes the socket on the strand, which ends the reader and the writer.
  void close_soon() {
    closing_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->close_socket(); });
  }

  // On the strand: refuses further bodies, wakes the writer and closes the socket.
  void finish() {
    closing_ = true;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      queue_.clear();
      queued_bytes_ = 0;
    }
    wake_.notify();
    close_socket();
  }

 private:
  void close_socket() {
    std::error_code ec;
    if (!socket_.is_open()) return;
    socket_.shutdown(Socket::shutdown_both, ec);
    socket_.close(ec);
  }

  const std::uint64_t id_;
  Strand strand_;
  Socket socket_;
  const std::size_t max_queued_;
  AsyncSemaphore in_flight_;
  WakeSignal wake_;
  std::atomic<bool> closing_{false};

  std::mutex mu_;
  std::deque<std::string> queue_;  // guarded by mu_
  std::size_t queued_bytes_ = 0;   // guarded by mu_
  bool closed_ = false;            // guarded by mu_
};

}  // namespace

struct IpcServer::Impl {
  Impl(std::string n, RequestHandler h, ServerLimits l, asio::any_io_executor ex)
      : name(std::move(n)),
        handler(std::make_shared<const RequestHandler>(std::move(h))),
        limits(l),
        executor(ex),
        accept_strand(asio::make_strand(ex)),
        acceptor(accept_strand) {}

  struct Entry {
    std::optional<std::string> app;
    std::shared_ptr<Connection> connection;
  };

  void set_app(std::uint64_t id, std::optional<std::string> app) {
    std::lock_guard lk(registry_mu);
    auto it = registry.find(id);
    if (it != registry.end()) it->second.app = std::move(app);
  }

  const std::string name;
  const std::shared_ptr<const RequestHandler> handler;
  const ServerLimits limits;
  const asio::any_io_executor executor;
  Strand accept_strand;
  Acceptor acceptor;  // used on accept_strand only
  const std::uint32_t uid = platform::current_uid();
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<bool> stopped{false};

  std::mutex claim_mu;
  std::unique_ptr<platform::SocketPathClaim> claim;  // guarded by claim_mu

  mutable std::mutex registry_mu;
  std::map<std::uint64_t, Entry> registry;  // guarded by registry_mu
};

namespace {

using Impl = IpcServer::Impl;

asio::awaitable<void> run_request(std::shared_ptr<const RequestHandler> handler, std::shared_ptr<Connection> conn,
                                  Request request, AsyncSemaphore::Permit permit) {
  const std::string id = request.id;
  Result<json> result;
  try {
    result = co_await (*handler)(conn->id(), std::move(request));
  } catch (const std::exception& e) {
    result = std::unexpected(AppError::make("E-SYS-003", e.what()));
  } catch (...) {
    result = std::unexpected(AppError::make("E-SYS-003", "unknown exception"));
  }
  // A connection that has ended takes no answer; it is dropped.
  conn->push(answer_text(id, result));
  permit.release();
}

// Decodes one frame. The transport answers what is not a request it serves; the rest is
// returned to be run, after the connection's application has been updated for "hello".
std::optional<Request> admit_frame(Impl& srv, Connection& conn, const std::string& body) {
  auto decoded = decode_request(body);
  if (!decoded) {
    conn.push(answer_text(decoded.error().id, std::unexpected(decoded.error().error)));
    return std::nullopt;
  }
  if (decoded->v != kProtocolVersion) {
    conn.push(answer_text(decoded->id, std::unexpected(AppError::make("PROTOCOL_UNSUPPORTED",
                                                                      "protocol version not supported"))));
    return std::nullopt;
  }
  if (decoded->type == "hello" && !decoded->app.empty()) srv.set_app(conn.id(), decoded->app);
  return std::move(*decoded);
}

// Starts the request's task. It begins on this thread and, when it ends without having waited,
// its completion is queued behind the reader on the connection's strand rather than waking
// another worker.
void start_request(const std::shared_ptr<Impl>& srv, const std::shared_ptr<Connection>& conn, Request request,
                   AsyncSemaphore::Permit permit) {
  const bool bye = request.type == "bye";
  asio::co_spawn(srv->executor, run_request(srv->handler, conn, std::move(request), std::move(permit)),
                 asio::bind_executor(conn->strand(), asio::detached));
  if (bye) srv->set_app(conn->id(), std::nullopt);
}

asio::awaitable<void> write_loop(std::shared_ptr<Connection> conn) {
  std::vector<std::string> batch;
  std::vector<std::array<char, kFrameHeaderSize>> headers;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    batch.clear();
    if (!conn->take_batch(batch)) break;
    if (batch.empty()) {
      co_await conn->wake().wait();
      continue;
    }
    headers.clear();
    buffers.clear();
    for (const auto& body : batch) headers.push_back(frame_header(static_cast<std::uint32_t>(body.size())));
    for (std::size_t i = 0; i < batch.size(); ++i) {
      buffers.push_back(asio::buffer(headers[i]));
      buffers.push_back(asio::buffer(batch[i]));
    }
    std::error_code ec;
    co_await asio::async_write(conn->socket(), buffers, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  // A failed write means the application is gone: the connection ends here too.
  conn->finish();
}

asio::awaitable<void> serve_connection(std::shared_ptr<Impl> srv, std::shared_ptr<Connection> conn) {
  {
    std::lock_guard lk(srv->registry_mu);
    srv->registry.emplace(conn->id(), Impl::Entry{std::nullopt, conn});
  }
  asio::co_spawn(conn->strand(), write_loop(conn), asio::detached);

  std::string error_text;
  if (!srv->stopped.load()) {
    FrameDecoder decoder;
    auto buffer = std::make_unique_for_overwrite<char[]>(kReadChunk);
    std::string body;
    for (;;) {
      auto status = decoder.next(body);
      if (status == FrameDecoder::Status::frame) {
        if (conn->closing()) break;
        std::optional<Request> request = admit_frame(*srv, *conn, body);
        if (!request) continue;
        std::optional<AsyncSemaphore::Permit> permit = conn->in_flight().try_acquire();
        if (!permit) permit.emplace(co_await conn->in_flight().acquire());
        if (conn->closing()) break;
        start_request(srv, conn, std::move(*request), std::move(*permit));
        continue;
      }
      if (status == FrameDecoder::Status::too_large) {
        error_text = "frame larger than 64 KB";
        break;
      }
      if (conn->closing()) break;
      std::error_code ec;
      std::size_t n = co_await conn->socket().async_read_some(asio::buffer(buffer.get(), kReadChunk),
                                                              asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!quiet_end(ec)) error_text = os_error_text(ec);
        break;
      }
      decoder.feed(buffer.get(), n);
    }
  }
  if (!error_text.empty()) log("warn", "core", "pipe read: " + error_text);
  {
    std::lock_guard lk(srv->registry_mu);
    srv->registry.erase(conn->id());
  }
  conn->finish();
}

// Takes one accepted descriptor: refuses a peer of another user, else serves it.
void admit(const std::shared_ptr<Impl>& srv, int fd) {
  Strand strand = asio::make_strand(srv->executor);
  Socket socket(strand);
  std::error_code ec;
  socket.assign(Protocol(), fd, ec);
  if (ec) {
    log("warn", "core", "pipe connect: " + os_error_text(ec));
    platform::close_descriptor(fd);
    return;
  }
  auto peer = platform::socket_peer_uid(socket.native_handle());
  if (!peer || *peer != srv->uid) {
    log("warn", "core",
        peer ? fmt::format("pipe connection refused: peer uid {} is not this user's ({})", *peer, srv->uid)
             : "pipe connection refused: " + describe(peer.error()));
    socket.close(ec);
    return;
  }
  if (srv->stopped.load()) {
    socket.close(ec);
    return;
  }
  const std::uint64_t id = srv->next_id.fetch_add(1);
  auto conn = std::make_shared<Connection>(id, strand, std::move(socket), srv->limits);
  asio::co_spawn(strand, serve_connection(srv, conn), asio::detached);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Impl> srv) {
  while (!srv->stopped.load()) {
    std::error_code ec;
    co_await srv->acceptor.async_wait(Acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (srv->stopped.load() || ec == asio::error::operation_aborted) break;
    if (ec) {
      log("warn", "core", "pipe connect: " + os_error_text(ec));
      co_await sleep_for(kAcceptRetryPause);
      continue;
    }
    // Take every connection that is waiting.
    for (;;) {
      auto fd = platform::accept_connection(srv->acceptor.native_handle());
      if (fd) {
        admit(srv, *fd);
        continue;
      }
      const int err = fd.error().errnum;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        // Out of descriptors, for example: pause instead of spinning.
        log("warn", "core", "pipe connect: " + os_error_text(err));
        co_await sleep_for(kAcceptRetryPause);
      }
      break;
    }
  }
}

}  // namespace

IpcServer::IpcServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

IpcServer::~IpcServer() { stop(); }

std::string IpcServer::name() const { return impl_->name; }

void IpcServer::send_app_close(std::string_view app_id, const json& payload) {
  std::string text = compact_json(event_json("app.close", payload));
  if (text.size() > kMaxFrameBody) {
    log("warn", "core", fmt::format("pipe event app.close not sent: {} bytes is more than a frame holds", text.size()));
    return;
  }
  std::lock_guard lk(impl_->registry_mu);
  for (auto& [id, entry] : impl_->registry) {
    if (entry.app && *entry.app == app_id) entry.connection->push(text);
  }
}

void IpcServer::broadcast_event(std::string_view name, const json& payload) {
  std::string text = compact_json(event_json(name, payload));
  if (text.size() > kMaxFrameBody) {
    log("warn", "core",
        fmt::format("pipe event {} not sent: {} bytes is more than a frame holds", log_clip(name), text.size()));
    return;
  }
  std::lock_guard lk(impl_->registry_mu);
  for (auto& [id, entry] : impl_->registry) entry.connection->push(text);
}

std::vector<std::string> IpcServer::connected_app_names() {
  std::vector<std::string> names;
  {
    std::lock_guard lk(impl_->registry_mu);
    for (const auto& [id, entry] : impl_->registry) {
      if (entry.app) names.push_back(*entry.app);
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::uint64_t> IpcServer::connection_ids() const {
  std::lock_guard lk(impl_->registry_mu);
  std::vector<std::uint64_t> ids;
  for (const auto& [id, entry] : impl_->registry) ids.push_back(id);
  return ids;
}

std::optional<std::string> IpcServer::connection_app(std::uint64_t id) const {
  std::lock_guard lk(impl_->registry_mu);
  auto it = impl_->registry.find(id);
  if (it == impl_->registry.end()) return std::nullopt;
  return it->second.app;
}

std::size_t IpcServer::connection_count() const {
  std::lock_guard lk(impl_->registry_mu);
  return impl_->registry.size();
}

void IpcServer::stop() {
  std::shared_ptr<Impl> srv = impl_;
  if (srv->stopped.exchange(true)) return;
  asio::post(srv->accept_strand, [srv] {
    std::error_code ec;
    srv->acceptor.close(ec);
  });
  {
    std::lock_guard lk(srv->registry_mu);
    for (auto& [id, entry] : srv->registry) entry.connection->close_soon();
  }
  std::lock_guard lk(srv->claim_mu);
  srv->claim.reset();
}

Result<std::shared_ptr<IpcServer>> start_ipc_server_on(asio::any_io_executor executor, std::string name,
                                                       RequestHandler handler, ServerLimits limits) {
  auto failure = [&name](const std::string& reason) {
    return fail("E-GATE-010", fmt::format("create pipe {}: {}", name, reason));
  };
  auto claim = platform::SocketPathClaim::claim(name);
  if (!claim) return failure(describe(claim.error()));

  auto impl = std::make_shared<Impl>(name, std::move(handler), limits, executor);
  auto fd = platform::open_stream_socket();
  if (!fd) return failure(describe(fd.error()));
  std::error_code ec;
  impl->acceptor.assign(Protocol(), *fd, ec);
  if (ec) {
    platform::close_descriptor(*fd);
    return failure(os_error_text(ec));
  }
  try {
    impl->acceptor.bind(Protocol::endpoint(name), ec);
  } catch (const std::exception& e) {  // a path the socket address cannot hold
    return failure(e.what());
  }
  if (ec) return failure(os_error_text(ec));
  if (auto sealed = (*claim)->seal(); !sealed) return failure(describe(sealed.error()));
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failure(os_error_text(ec));
  {
    std::lock_guard lk(impl->claim_mu);
    impl->claim = std::move(*claim);
  }
  asio::co_spawn(impl->accept_strand, accept_loop(impl), asio::detached);
  return std::make_shared<IpcServer>(std::move(impl));
}

asio::awaitable<Result<std::shared_ptr<IpcServer>>> start_ipc_server(std::string name, RequestHandler handler,
                                                                     ServerLimits limits) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_return start_ipc_server_on(executor, std::move(name), std::move(handler), limits);
}

}  // namespace orvane::link
