// Pings per second through the launcher's local link, for 1 and for 200 connected clients,
// against a plain C epoll server on the same kind of socket that speaks the same framing and
// sends every whole frame back (tests/bench/link_echo_server.c, its own process, with as many
// threads as the link serves its connections on: the runtime's one socket thread, as in the
// launcher), and beside it the floor that reading each request with the launcher's JSON library
// sets (the echo server reading every frame with it); the link with the launcher's log file,
// which gets a line for every request ("link_logged/"); and the 99th percentile of one client's
// round trip, beside it with the link on the runtime's shared workers (a completed read handed
// from one worker to another), the arrangement the socket thread replaced. Clients keep 16 pings
// in flight each. Every server runs in a process of its own, the link too
// (tests/bench/link_serve.cpp), and the clients in this one. "link/transport" runs the link
// with a handler that answers null at once: the transport's share of the cost, for diagnosis. The link's pings also
// report "server_ns_per_ping", the socket thread's CPU time per ping, steadier than the rate on a busy machine.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/test_temp_dir.h"
#include "link/protocol.h"

extern char** environ;

namespace orvane::link {
namespace {

constexpr int kWindow = 16;

// The threads that serve the link's connections, and so the echo server's threads: both sides
// have the same threads to serve their clients.
constexpr int kServingThreads = 1;

// What serves the clients: the link with the launcher's handler, with it and the launcher's
// log file (a line for every request), with a handler that answers null at once (the
// transport's share), the C echo server, or the C echo server reading each frame with the JSON
// library (the floor that reading requests with it sets).
enum class Server { link, link_on_workers, link_logged, transport, echo, echo_json };

// A server in a process of its own: `program` with `args`; ended (SIGKILL) with this object.
class ServerProcess {
 public:
  ServerProcess(const char* program, std::vector<std::string> args) : args_(std::move(args)) {
    std::vector<char*> argv{const_cast<char*>(program)};
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program, nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error(std::string("cannot start ") + program);
    }
  }
  ~ServerProcess() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  std::vector<std::string> args_;
  pid_t pid_ = -1;
};

// Connects to `path`, waiting up to 5 s for a server that is still starting.
int connect_to(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    ::close(fd);
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("connect");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

const std::string& ping_frame() {
  static const std::string frame = encode_frame(R"({"id":"b","type":"ping"})");
  return frame;
}

void send_pings(int fd, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += ping_frame();
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t w = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (w <= 0) throw std::runtime_error("send");
    rest.remove_prefix(static_cast<std::size_t>(w));
  }
}

// One client's side of a burst: its socket, what it has read, what is still to do.
struct ClientConn {
  explicit ClientConn(int socket) : fd(socket) {}
  int fd = -1;
  std::string in;
  int sent = 0;
  int answered = 0;
};

// Counts complete frames in `c.in`, dropping them.
int take_frames(ClientConn& c) {
  int frames = 0;
  std::size_t at = 0;
  while (c.in.size() - at >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(c.in.data() + at);
    std::size_t n = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::size_t>(p[3]) << 24);
    if (c.in.size() - at < 4 + n) break;
    at += 4 + n;
    ++frames;
  }
  c.in.erase(0, at);
  return frames;
}

// Each client sends `per_client` pings, keeping kWindow in flight, until all are answered.
void burst(std::vector<ClientConn>& conns, int per_client) {
  std::vector<pollfd> fds;
  for (auto& c : conns) {
    c.sent = std::min(kWindow, per_client);
    c.answered = 0;
    send_pings(c.fd, c.sent);
    fds.push_back(pollfd{c.fd, POLLIN, 0});
  }
  std::size_t done = 0;
  char buf[64 * 1024];
  while (done < conns.size()) {
    if (::poll(fds.data(), fds.size(), 10000) <= 0) throw std::runtime_error("no answer within 10 s");
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      ClientConn& c = conns[i];
      ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
      if (n <= 0) throw std::runtime_error("connection ended");
      c.in.append(buf, static_cast<std::size_t>(n));
      int got = take_frames(c);
      c.answered += got;
      int more = std::min(got, per_client - c.sent);
      if (more > 0) {
        send_pings(c.fd, more);
        c.sent += more;
      }
      if (c.answered == per_client) {
        fds[i].events = 0;
        ++done;
      }
    }
  }
}

// A burst split over driver threads, so that the clients are not what limits the rate.
void burst_threads(std::vector<std::vector<ClientConn>>& groups, int per_client) {
  std::vector<std::thread> threads;
  for (auto& g : groups) threads.emplace_back([&g, per_client] { burst(g, per_client); });
  for (auto& t : threads) t.join();
}

// The server of one benchmark, in a process of its own: the link (tests/bench/link_serve.cpp)
// or the echo server with kServingThreads threads.
struct Bench {
  // Starts `kind` and returns its socket path.
  std::string start(Server kind) {
    std::string path = (dir / "bench.sock").string();
    if (kind == Server::echo || kind == Server::echo_json) {
      server = std::make_unique<ServerProcess>(
          kind == Server::echo ? ORVANE_BENCH_ECHO_PROGRAM : ORVANE_BENCH_ECHO_JSON_PROGRAM,
          std::vector<std::string>{path, std::to_string(kServingThreads)});
      return path;
    }
    const char* name = kind == Server::link_on_workers ? "workers"
                       : kind == Server::link_logged   ? "logged"
                       : kind == Server::transport     ? "transport"
                                                       : "link";
    server = std::make_unique<ServerProcess>(ORVANE_BENCH_LINK_PROGRAM,
                                             std::vector<std::string>{name, path, dir.path().string()});
    return path;
  }

  // The CPU time the link's socket thread has used so far, in seconds. The link's process wrote
  // the thread's id before it listened, so it is there once a client has connected.
  double socket_thread_cpu_seconds() {
    if (socket_tid.empty()) socket_tid = read_first_word((dir / "bench.sock.tid").string());
    if (socket_tid.empty()) throw std::runtime_error("no socket thread id");
    const std::string ns = read_first_word("/proc/" + std::to_string(server->pid()) + "/task/" + socket_tid +
                                           "/schedstat");  // time on the CPU, ns
    return std::stod(ns) * 1e-9;
  }

  static std::string read_first_word(const std::string& file) {
    std::ifstream in(file);
    std::string word;
    in >> word;
    return word;
  }

  orvane::testing::TempDir dir;
  std::unique_ptr<ServerProcess> server;
  std::string socket_tid;
};

void pings(benchmark::State& st, Server kind) {
  const int clients = static_cast<int>(st.range(0));
  const int per_client = clients == 1 ? 4000 : 40;
  const int driver_threads = std::min(clients, 4);
  Bench b;
  std::string path = b.start(kind);
  std::vector<std::vector<ClientConn>> groups(static_cast<std::size_t>(driver_threads));
  for (int i = 0; i < clients; ++i)
    groups[static_cast<std::size_t>(i % driver_threads)].push_back(ClientConn(connect_to(path)));
  burst_threads(groups, per_client);  // warm up
  // For diagnosis: what one ping costs the thread that serves the link, which is the limit
  // with many clients, and steadier than the rate on a busy machine.
  const bool on_socket_thread = kind == Server::link || kind == Server::link_logged || kind == Server::transport;
  const double cpu_before = on_socket_thread ? b.socket_thread_cpu_seconds() : 0;
  for (auto _ : st) burst_threads(groups, per_client);
  st.SetItemsProcessed(st.iterations() * clients * per_client);
  if (on_socket_thread) {
    st.counters["server_ns_per_ping"] = (b.socket_thread_cpu_seconds() - cpu_before) * 1e9 /
                                        static_cast<double>(st.iterations() * clients * per_client);
  }
  for (auto& g : groups) {
    for (auto& c : g) ::close(c.fd);
  }
}

// One client, one ping at a time: the 99th percentile of the round trip, in microseconds.
void round_trip(benchmark::State& st, Server kind) {
  Bench b;
  std::string path = b.start(kind);
  ClientConn c(connect_to(path));
  std::vector<ClientConn> one;
  std::vector<double> micros;
  char buf[4096];
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    send_pings(c.fd, 1);
    while (take_frames(c) == 0) {
      ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
      if (n <= 0) {
        st.SkipWithError("connection ended");
        break;
      }
      c.in.append(buf, static_cast<std::size_t>(n));
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) st.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  ::close(c.fd);
}

BENCHMARK_CAPTURE(pings, link, Server::link)
    ->Name("link/pings")
    ->Arg(1)
    ->Arg(200)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(0.5);
BENCHMARK_CAPTURE(pings, transport, Server::transport)
    ->Name("link/transport")
    ->Arg(1)
    ->Arg(200)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(0.5);
BENCHMARK_CAPTURE(pings, echo, Server::echo)
    ->Name("link/echo")
    ->Arg(1)
    ->Arg(200)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(0.5);
BENCHMARK_CAPTURE(pings, echo_json, Server::echo_json)
    ->Name("link/echo_json")
    ->Arg(1)
    ->Arg(200)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(0.5);
// Run in a process of its own (tests/bench/run): once the log is set, every later log call of
// the process pays for redacting its line.
BENCHMARK_CAPTURE(pings, logged, Server::link_logged)
    ->Name("link_logged/pings")
    ->Arg(1)
    ->Arg(200)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(0.5);
BENCHMARK_CAPTURE(round_trip, link, Server::link)->Name("link/round_trip")->UseRealTime()->Iterations(20000);
BENCHMARK_CAPTURE(round_trip, link_on_workers, Server::link_on_workers)
    ->Name("link/round_trip_workers")
    ->UseRealTime()
    ->Iterations(20000);
BENCHMARK_CAPTURE(round_trip, echo, Server::echo)->Name("link/round_trip_echo")->UseRealTime()->Iterations(20000);

}  // namespace
}  // namespace orvane::link
