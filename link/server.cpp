#include "link/server.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>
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

#include "core/async_sync.h"
#include "core/error_codes.h"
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
// What one connection's handlers run on, one after the other: a strand of the server's
// executor, or that executor itself when one thread runs all its handlers anyway (the
// runtime's socket thread), which spares every completed read a second pass through the loop.
using Serial = asio::any_io_executor;

constexpr std::size_t kReadChunk = 32 * 1024;
// Outgoing frames are appended to buffers; a buffer takes further frames until it holds this
// many bytes.
constexpr std::size_t kChunkFill = 64 * 1024;
// Bytes handed to one write at most (whole buffers, at least one).
constexpr std::size_t kWriteBatchBytes = 1024 * 1024;
// Emptied buffers a connection keeps for reuse, and the largest one worth keeping.
constexpr std::size_t kSpareChunks = 2;
constexpr std::size_t kSpareCapacity = kChunkFill;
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

// The buffers of `chunks` from byte `offset` of the first one on.
void gather(const std::vector<std::string>& chunks, std::size_t offset, std::vector<asio::const_buffer>& out) {
  out.clear();
  for (const auto& chunk : chunks) {
    out.push_back(asio::buffer(chunk) + offset);
    offset = 0;
  }
}

// The log lines that clients cause, within their budgets (ServerLimits::log_*). Any thread.
class ClientLog {
 public:
  explicit ClientLog(const ServerLimits& limits)
      : requests_(limits.log_request_lines_each, limits.log_request_lines_all),
        events_(RateRule{}, limits.log_connection_lines_all),
        clock_(limits.clock ? limits.clock : platform::system_clock()) {}

  // What one connection's reader keeps of its request lines' budget: while its budget or all
  // connections' is spent (until `quiet_until`), lines are refused here, counted in `refused`,
  // without asking the limiter for each one.
  struct RequestLines {
    ClientRateLimiter::TimePoint quiet_until{};
    std::uint64_t refused = 0;
  };

  // The steady time that request() takes: a reader reads it once for all the frames of one
  // read rather than once for each request.
  ClientRateLimiter::TimePoint now() const { return clock_->now_steady(); }

  // The request line that `make` gives, when the budgets of `connection` allow it at `now`;
  // `make` runs only then. `lines` is the connection's, used by its reader only.
  template <class Make>
  void request(std::uint64_t connection, RequestLines& lines, ClientRateLimiter::TimePoint now, Make make) {
    if (now < lines.quiet_until) {
      ++lines.refused;
      return;
    }
    const auto taken = requests_.take(connection, now, std::exchange(lines.refused, 0));
    if (!taken.allowed) {
      lines.quiet_until = taken.refused_until;
      return;
    }
    std::string line = make();
    if (taken.refused_before > 0) {
      line += fmt::format(" ({} earlier request lines of this connection left out)", taken.refused_before);
    }
    log("debug", "ipc", line);
  }

  // A line about a connection or a peer, when the budget of such lines allows it.
  template <class Make>
  void event(std::string_view level, Make make) {
    if (events_.take(std::nullopt, clock_->now_steady()).allowed) log(level, "core", make());
  }

  // The connection has ended: says how many of its request lines were left out since its last.
  void ended(std::uint64_t connection, RequestLines& lines) {
    const std::uint64_t refused = requests_.forget(connection, std::exchange(lines.refused, 0));
    if (refused == 0) return;
    event("info",
          [&] { return fmt::format("pipe connection {}: {} more request lines left out", connection, refused); });
  }

 private:
  ClientRateLimiter requests_;
  ClientRateLimiter events_;
  const std::shared_ptr<const platform::Clock> clock_;
};

// One open connection: its socket and the sending side (used on its strand only), its
// outgoing queue (any thread) and the permits of the requests it may have waiting.
//
// Whatever is queued leaves in queue order through one of two hands, never both at once: the
// reader writes it itself, without waiting, before it next waits (answers given at once thus
// cost no hop to the writer), and the writer task takes what the socket could not take at once
// and what other threads queue while the reader is idle.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::uint64_t id, Serial strand, Socket socket, const ServerLimits& limits,
             std::shared_ptr<ClientLog> client_log)
      : id_(id),
        strand_(std::move(strand)),
        socket_(std::move(socket)),
        client_log_(std::move(client_log)),
        max_queued_(limits.max_queued_bytes),
        in_flight_(std::max<std::size_t>(1, limits.max_requests_in_flight)) {}

  std::uint64_t id() const { return id_; }
  const Serial& strand() const { return strand_; }
  Socket& socket() { return socket_; }
  AsyncSemaphore& in_flight() { return in_flight_; }
  WakeSignal& wake() { return wake_; }
  bool closing() const { return closing_.load(); }
  // The reader's share of the request lines' budget.
  ClientLog::RequestLines& request_lines() { return request_lines_; }

  // Queues one body and wakes the writer. Any thread. False when the connection no longer
  // takes any: it has ended, or this push would pass the queue's limit (the connection is
  // closed then).
  bool push(std::string_view body) {
    bool notify = false;
    bool overflow = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      notify = chunks_.empty();
      if (std::string* chunk = room_locked(body.size() + kFrameHeaderSize)) {
        const auto header = frame_header(static_cast<std::uint32_t>(body.size()));
        chunk->append(header.data(), header.size()).append(body);
      } else {
        overflow = true;
      }
    }
    if (overflow) {
      overflowed();
      return false;
    }
    if (notify) wake_.notify();
    return true;
  }

  // On the strand, from the reader: adds the answer to one request to the reader's own
  // answers, which the reader queues and sends (flush) before it next waits.
  void queue_answer(std::string_view request_id, const Result<json>& result) {
    add_answer([&](std::string& out) { append_answer_text(out, request_id, result); });
  }
  void queue_answer(std::string_view request_id, const PayloadText& payload) {
    add_answer([&](std::string& out) {
      append_answer_with_payload_text(out, request_id, payload.text ? std::string_view(*payload.text) : "null");
    });
  }

  // On the strand, from the reader: queues the reader's answers (the queue's limit applies),
  // then writes what is queued as far as the socket takes it without waiting, unless the
  // writer is busy (it takes the queue when its write ends). What the socket does not take
  // goes to the writer.
  void flush() {
    flush_batch_.clear();
    bool overflow = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        answers_.clear();
        return;
      }
      if (!answers_.empty()) {
        if (std::string* chunk = room_locked(answers_.size())) {
          // An empty buffer takes the answers whole and leaves its room to the reader.
          if (chunk->empty()) {
            chunk->swap(answers_);
          } else {
            chunk->append(answers_);
          }
        } else {
          overflow = true;
        }
        answers_.clear();
      }
      if (!overflow && !writer_busy_) take_batch_locked(flush_batch_);
    }
    if (answers_.capacity() > kSpareCapacity) std::string().swap(answers_);
    if (overflow) {
      overflowed();
      return;
    }
    while (!flush_batch_.empty()) {
      std::size_t total = 0;
      std::size_t sent = 0;
      std::error_code ec;
      // The socket does not block. One buffer, the usual case, goes out with a plain send.
      if (flush_batch_.size() == 1) {
        total = flush_batch_.front().size();
        sent = socket_.write_some(asio::buffer(flush_batch_.front()), ec);
      } else {
        gather(flush_batch_, 0, flush_buffers_);
        for (const auto& b : flush_buffers_) total += b.size();
        sent = socket_.write_some(flush_buffers_, ec);
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        sent = 0;
        ec.clear();
      }
      if (ec) {
        // The application is gone: the connection ends here too.
        finish();
        return;
      }
      if (sent < total) {
        // The socket is full: the writer sends the rest once it can.
        std::size_t first = 0;
        while (sent >= flush_batch_[first].size()) sent -= flush_batch_[first++].size();
        writer_batch_.clear();
        for (std::size_t i = first; i < flush_batch_.size(); ++i) writer_batch_.push_back(std::move(flush_batch_[i]));
        flush_batch_.clear();
        writer_offset_ = sent;
        writer_busy_ = true;
        wake_.notify();
        return;
      }
      // All sent: what other threads queued meanwhile goes out the same way.
      std::lock_guard lk(mu_);
      recycle_locked(flush_batch_);
      if (!closed_) take_batch_locked(flush_batch_);
    }
  }

  // The writer's side, on the strand. The bytes it is sending (from writer_offset() of the
  // first buffer on) and whether it is sending.
  std::vector<std::string>& writer_batch() { return writer_batch_; }
  std::size_t& writer_offset() { return writer_offset_; }
  void set_writer_busy(bool busy) { writer_busy_ = busy; }

  // Moves the next buffers to write into `batch`. False when the connection takes no more.
  bool take_batch(std::vector<std::string>& batch) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    take_batch_locked(batch);
    return true;
  }

  // Gives written buffers back for reuse; `batch` is left empty.
  void recycle(std::vector<std::string>& batch) {
    std::lock_guard lk(mu_);
    recycle_locked(batch);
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
      chunks_.clear();
      spare_.clear();
      queued_bytes_ = 0;
    }
    answers_.clear();
    wake_.notify();
    close_socket();
  }

 private:
  // Appends one frame whose body `write_body` appends to the reader's answers.
  template <class WriteBody>
  void add_answer(WriteBody write_body) {
    const std::size_t start = answers_.size();
    answers_.append(kFrameHeaderSize, '\0');
    write_body(answers_);
    const auto header = frame_header(static_cast<std::uint32_t>(answers_.size() - start - kFrameHeaderSize));
    std::copy(header.begin(), header.end(), answers_.begin() + static_cast<std::ptrdiff_t>(start));
  }

  // Under mu_, with the queue open: the buffer to append `bytes` bytes of frames to, counted
  // in the queue. Nothing when that would pass the queue's limit: the queue is closed and
  // emptied then (overflowed() follows).
  std::string* room_locked(std::size_t bytes) {
    if (queued_bytes_ + bytes > max_queued_) {
      closed_ = true;
      chunks_.clear();
      queued_bytes_ = 0;
      return nullptr;
    }
    if (chunks_.empty() || chunks_.back().size() >= kChunkFill) {
      if (spare_.empty()) {
        chunks_.emplace_back();
      } else {
        chunks_.push_back(std::move(spare_.back()));
        spare_.pop_back();
      }
    }
    queued_bytes_ += bytes;
    return &chunks_.back();
  }

  // Under mu_: recycle().
  void recycle_locked(std::vector<std::string>& batch) {
    for (auto& chunk : batch) {
      if (spare_.size() >= kSpareChunks) break;
      if (chunk.capacity() > kSpareCapacity) continue;
      chunk.clear();
      spare_.push_back(std::move(chunk));
    }
    batch.clear();
  }

  void take_batch_locked(std::vector<std::string>& batch) {
    std::size_t bytes = 0;
    while (!chunks_.empty() && bytes < kWriteBatchBytes) {
      bytes += chunks_.front().size();
      batch.push_back(std::move(chunks_.front()));
      chunks_.pop_front();
    }
    queued_bytes_ -= bytes;
  }

  // After the queue's limit was reached: logs it and closes the connection.
  void overflowed() {
    client_log_->event("warn", [this] {
      return fmt::format(
          "pipe connection {}: more than {} bytes of answers and events are waiting to be read, closing it", id_,
          max_queued_);
    });
    close_soon();
    wake_.notify();
  }

  void close_socket() {
    std::error_code ec;
    if (!socket_.is_open()) return;
    socket_.shutdown(Socket::shutdown_both, ec);
    socket_.close(ec);
  }

  const std::uint64_t id_;
  Serial strand_;
  Socket socket_;
  const std::shared_ptr<ClientLog> client_log_;
  const std::size_t max_queued_;
  AsyncSemaphore in_flight_;
  WakeSignal wake_;
  std::atomic<bool> closing_{false};

  // Used on the strand only.
  ClientLog::RequestLines request_lines_;
  std::string answers_;       // framed answers of the reader, not yet queued
  bool writer_busy_ = false;  // the writer holds bytes to send: nobody else writes meanwhile
  std::vector<std::string> writer_batch_;
  std::size_t writer_offset_ = 0;
  std::vector<std::string> flush_batch_;
  std::vector<asio::const_buffer> flush_buffers_;

  std::mutex mu_;
  std::deque<std::string> chunks_;  // guarded by mu_: framed bytes, oldest first
  std::vector<std::string> spare_;  // guarded by mu_: emptied buffers
  std::size_t queued_bytes_ = 0;    // guarded by mu_
  bool closed_ = false;             // guarded by mu_
};

}  // namespace

struct IpcServer::Impl {
  Impl(std::string n, RequestHandler h, ServerLimits l, asio::any_io_executor ex)
      : name(std::move(n)),
        handler(std::make_shared<const RequestHandler>(std::move(h))),
        limits(l),
        client_log(std::make_shared<ClientLog>(l)),
        executor(ex),
        one_thread(runs_on_one_thread(ex)),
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
  const std::shared_ptr<ClientLog> client_log;
  const asio::any_io_executor executor;
  const bool one_thread;  // one thread runs every handler of `executor`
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

// A request whose answer has to wait: the id to answer it with and the handler's task.
struct WaitingRequest {
  std::string id;
  asio::awaitable<Result<json>> task;
};

Result<json> failed_handler(std::string message) {
  return std::unexpected(AppError::make(codes::kSystem, std::move(message)));
}

// Runs the task of a request that waits and queues its answer. `handler` is only held: the
// task may refer to what the handler owns.
asio::awaitable<void> run_request([[maybe_unused]] std::shared_ptr<const RequestHandler> handler,
                                  std::shared_ptr<Connection> conn, WaitingRequest request,
                                  AsyncSemaphore::Permit permit) {
  Result<json> result;
  try {
    result = co_await std::move(request.task);
  } catch (const std::exception& e) {
    result = failed_handler(e.what());
  } catch (...) {
    result = failed_handler("unknown exception");
  }
  // A connection that has ended takes no answer; it is dropped.
  conn->push(answer_text(request.id, result));
  permit.release();
}

HandlerAnswer call_handler(const RequestHandler& handler, std::uint64_t connection, Request&& request) {
  try {
    return handler(connection, std::move(request));
  } catch (const std::exception& e) {
    return failed_handler(e.what());
  } catch (...) {
    return failed_handler("unknown exception");
  }
}

// Decodes one frame and queues its answer when there is one at once: the transport's own
// refusals and what the handler answers without waiting. A request that has to wait is
// returned with its task. The connection's application is updated for "hello" and "bye".
std::optional<WaitingRequest> take_frame(Impl& srv, Connection& conn, std::string_view body,
                                         ClientRateLimiter::TimePoint now) {
  auto decoded = decode_request(body);
  if (!decoded) {
    conn.queue_answer(decoded.error().id, std::unexpected(decoded.error().error));
    return std::nullopt;
  }
  if (decoded->v != kProtocolVersion) {
    conn.queue_answer(decoded->id,
                      std::unexpected(AppError::make("PROTOCOL_UNSUPPORTED", "protocol version not supported")));
    return std::nullopt;
  }
  srv.client_log->request(conn.id(), conn.request_lines(), now,
                          [&] { return fmt::format("{} from {}", log_clip(decoded->type), log_clip(decoded->app)); });
  const std::string_view type = decoded->type;
  if (type == "hello" && !decoded->app.empty()) srv.set_app(conn.id(), decoded->app);
  const bool bye = type == "bye";
  std::string id = decoded->id;
  HandlerAnswer answer = call_handler(*srv.handler, conn.id(), std::move(*decoded));
  if (bye) srv.set_app(conn.id(), std::nullopt);
  if (auto* now = std::get_if<Result<json>>(&answer)) {
    conn.queue_answer(id, *now);
    return std::nullopt;
  }
  if (auto* text = std::get_if<PayloadText>(&answer)) {
    conn.queue_answer(id, *text);
    return std::nullopt;
  }
  return WaitingRequest{std::move(id), std::get<asio::awaitable<Result<json>>>(std::move(answer))};
}

// Starts the task of a request that waits. It begins on this thread and, when it ends without
// having waited after all, its completion is queued behind the reader on the connection's
// strand rather than waking another worker.
void start_request(const std::shared_ptr<Impl>& srv, const std::shared_ptr<Connection>& conn, WaitingRequest request,
                   AsyncSemaphore::Permit permit) {
  asio::co_spawn(srv->executor, run_request(srv->handler, conn, std::move(request), std::move(permit)),
                 asio::bind_executor(conn->strand(), asio::detached));
}

asio::awaitable<void> write_loop(std::shared_ptr<Connection> conn) {
  std::vector<std::string>& batch = conn->writer_batch();
  std::size_t& offset = conn->writer_offset();
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    if (batch.empty()) {
      offset = 0;
      if (!conn->take_batch(batch)) break;
      if (batch.empty()) {
        conn->set_writer_busy(false);
        co_await conn->wake().wait();
        continue;
      }
    }
    conn->set_writer_busy(true);
    gather(batch, offset, buffers);
    std::error_code ec;
    co_await asio::async_write(conn->socket(), buffers, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    conn->recycle(batch);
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
    std::string_view body;
    // When the frames being taken arrived, as far as the request lines' budget is concerned:
    // read again after every wait.
    auto now = srv->client_log->now();
    for (;;) {
      auto status = decoder.next(body);
      if (status == FrameDecoder::Status::frame) {
        if (conn->closing()) break;
        std::optional<WaitingRequest> request = take_frame(*srv, *conn, body, now);
        if (!request) continue;
        std::optional<AsyncSemaphore::Permit> permit = conn->in_flight().try_acquire();
        if (!permit) {
          conn->flush();
          permit.emplace(co_await conn->in_flight().acquire());
          now = srv->client_log->now();
        }
        if (conn->closing()) break;
        start_request(srv, conn, std::move(*request), std::move(*permit));
        continue;
      }
      if (status == FrameDecoder::Status::too_large) {
        error_text = "frame larger than 64 KB";
        break;
      }
      // Everything read so far is answered or running: send what is ready before waiting.
      conn->flush();
      if (conn->closing()) break;
      // Let the work of the other connections go first: meanwhile the application has mostly
      // sent its next requests, and the read takes them at once instead of coming back empty
      // and waiting for the poller.
      co_await asio::post(conn->strand(), asio::use_awaitable);
      if (conn->closing()) break;
      std::error_code ec;
      std::size_t n = co_await conn->socket().async_read_some(asio::buffer(buffer.get(), kReadChunk),
                                                              asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!quiet_end(ec)) error_text = os_error_text(ec);
        break;
      }
      decoder.feed(buffer.get(), n);
      now = srv->client_log->now();
    }
  }
  if (!error_text.empty()) {
    srv->client_log->event("warn", [&] { return "pipe read: " + error_text; });
  }
  {
    std::lock_guard lk(srv->registry_mu);
    srv->registry.erase(conn->id());
  }
  conn->finish();
  srv->client_log->ended(conn->id(), conn->request_lines());
}

// Takes one accepted descriptor: refuses a peer of another user, else serves it.
void admit(const std::shared_ptr<Impl>& srv, int fd) {
  Serial strand = srv->one_thread ? srv->executor : Serial(asio::make_strand(srv->executor));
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
    // Each attempt of another user would cost a line: such lines have a budget of their own.
    srv->client_log->event("warn", [&] {
      return peer ? fmt::format("pipe connection refused: peer uid {} is not this user's ({})", *peer, srv->uid)
                  : "pipe connection refused: " + describe(peer.error());
    });
    socket.close(ec);
    return;
  }
  if (srv->stopped.load()) {
    socket.close(ec);
    return;
  }
  // The reader's own writes must never wait: a full socket leaves the rest to the writer.
  socket.non_blocking(true, ec);
  if (ec) {
    log("warn", "core", "pipe connect: " + os_error_text(ec));
    socket.close(ec);
    return;
  }
  const std::uint64_t id = srv->next_id.fetch_add(1);
  auto conn = std::make_shared<Connection>(id, strand, std::move(socket), srv->limits, srv->client_log);
  asio::co_spawn(strand, serve_connection(srv, conn), asio::detached);
}

// Waits with an accept rather than a readiness wait: the reactor only re-checks a socket for
// an accept, so a connection that arrives between the last empty accept and a readiness wait
// would sit unanswered until the next one came.
asio::awaitable<void> accept_loop(std::shared_ptr<Impl> srv) {
  while (!srv->stopped.load()) {
    std::error_code ec;
    Socket peer(srv->executor);
    co_await srv->acceptor.async_accept(peer, asio::redirect_error(asio::use_awaitable, ec));
    if (srv->stopped.load() || ec == asio::error::operation_aborted) break;
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
    if (ec) {
      // Out of descriptors, for example: pause instead of spinning.
      log("warn", "core", "pipe connect: " + os_error_text(ec));
      co_await sleep_for(kAcceptRetryPause);
      continue;
    }
    const int fd = peer.release(ec);
    if (ec) {
      log("warn", "core", "pipe connect: " + os_error_text(ec));
      continue;
    }
    if (auto marked = platform::set_close_on_exec(fd); !marked) {
      log("warn", "core", "pipe connect: " + os_error_text(marked.error().errnum));
      platform::close_descriptor(fd);
      continue;
    }
    admit(srv, fd);
    // Take every other connection that is waiting.
    for (;;) {
      auto more = platform::accept_connection(srv->acceptor.native_handle());
      if (more) {
        admit(srv, *more);
        continue;
      }
      const int err = more.error().errnum;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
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
    return fail(codes::kLinkListen, fmt::format("create pipe {}: {}", name, reason));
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
