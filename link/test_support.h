// Test helpers for the link subsystem (tests only, one test thread each unless said otherwise):
// a blocking client of the local socket, a state wired to recording hooks, and a log capture.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/emitter.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/test_eventually.h"
#include "core/test_temp_dir.h"
#include "link/protocol.h"
#include "platform/fake/fakes.h"

namespace orvane::link::testing {

using namespace std::chrono_literals;

using orvane::testing::eventually;

// A command's result as one text for comparisons: the compact JSON, or "error: " and the
// error's display text.
inline std::string shown(const Result<nlohmann::json>& r) { return r ? r->dump() : "error: " + r.error().display(); }

// Open descriptors of this process.
inline std::size_t open_descriptor_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A blocking client of the link's socket.
class Client {
 public:
  explicit Client(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      int err = errno;
      ::close(fd_);
      throw std::runtime_error(std::string("connect failed: ") + std::strerror(err));
    }
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send_body(std::string_view body) { send_raw(encode_frame(body)); }
  void send(const nlohmann::json& request) { send_body(request.dump()); }

  // The next frame's body; nothing when the server closed the connection (or `limit` passed).
  std::optional<std::string> read_frame(std::chrono::milliseconds limit = 60s) {
    char header[4];
    if (!read_exact(header, 4, limit)) return std::nullopt;
    std::uint32_t n = static_cast<unsigned char>(header[0]) | (static_cast<unsigned char>(header[1]) << 8) |
                      (static_cast<unsigned char>(header[2]) << 16) |
                      (static_cast<std::uint32_t>(static_cast<unsigned char>(header[3])) << 24);
    std::string body(n, '\0');
    if (n > 0 && !read_exact(body.data(), n, limit)) return std::nullopt;
    return body;
  }

  // Sends a request and reads frames until the answer with its id (events in between are kept).
  std::string call(const nlohmann::json& request) {
    send(request);
    const std::string id = request.at("id").get<std::string>();
    for (;;) {
      auto body = read_frame();
      if (!body) throw std::runtime_error("connection ended before the answer to " + id);
      auto value = nlohmann::json::parse(*body);
      if (value.contains("id") && value["id"] == id) return *body;
      events.push_back(*body);
    }
  }

  // True when the server has closed its end (reads reach the end of the stream); frames still
  // buffered are skipped.
  bool closed_by_server(std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  std::vector<std::string> events;

 private:
  bool read_exact(char* out, std::size_t n, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (n > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc <= 0) return false;
      ssize_t got = ::recv(fd_, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  int fd_ = -1;
};

// The shell side as a test sees it: the routes the main window was shown at and the argument
// lists of "focus". Thread-safe.
struct ShellRecorder {
  std::vector<std::optional<std::string>> routes() const {
    std::lock_guard lk(mu);
    return routes_;
  }
  std::vector<std::vector<std::string>> focus_calls() const {
    std::lock_guard lk(mu);
    return focus_;
  }
  mutable std::mutex mu;
  std::vector<std::optional<std::string>> routes_;
  std::vector<std::vector<std::string>> focus_;
};

// An emitter that records every event and hands each to an optional hook (to play the
// interface).
class HookEmitter final : public EventEmitter {
 public:
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    recorder.emit(name, payload);
    std::function<void(std::string_view, const nlohmann::json&)> hook;
    {
      std::lock_guard lk(mu_);
      hook = hook_;
    }
    if (hook) hook(name, payload);
  }
  void set_hook(std::function<void(std::string_view, const nlohmann::json&)> hook) {
    std::lock_guard lk(mu_);
    hook_ = std::move(hook);
  }
  RecordingEmitter recorder;

 private:
  std::mutex mu_;
  std::function<void(std::string_view, const nlohmann::json&)> hook_;
};

// A runtime and an application state over a temporary data folder, with recording hooks and a
// clock standing at 2026-12-15T01:41:18Z.
struct StateFixture {
  StateFixture() {
    runtime = std::make_shared<Runtime>(RuntimeOptions{.workers = 4});
    clock = std::make_shared<platform::fake::FakeClock>(
        std::chrono::system_clock::time_point(std::chrono::seconds(1797298878)));
    AppStateDeps deps;
    deps.emitter = emitter;
    deps.runtime = runtime;
    deps.clock = clock;
    deps.shell_hooks.show_main_window = [rec = shell](std::optional<std::string> route) {
      std::lock_guard lk(rec->mu);
      rec->routes_.push_back(std::move(route));
    };
    state = std::make_shared<AppState>(DataDirs{dir / "local", dir / "machine"}, deps);
    state->device_id.set("dev_0123456789abcdef0123456789");
  }
  // Stops the runtime from the test's thread: the state holds it too, and whoever drops the
  // last reference must not be one of its workers.
  ~StateFixture() { runtime->shutdown(); }
  StateFixture(const StateFixture&) = delete;
  StateFixture& operator=(const StateFixture&) = delete;

  std::function<void(std::vector<std::string>)> focus_hook() {
    return [rec = shell](std::vector<std::string> args) {
      std::lock_guard lk(rec->mu);
      rec->focus_.push_back(std::move(args));
    };
  }

  orvane::testing::TempDir dir;
  std::shared_ptr<HookEmitter> emitter = std::make_shared<HookEmitter>();
  std::shared_ptr<ShellRecorder> shell = std::make_shared<ShellRecorder>();
  std::shared_ptr<platform::fake::FakeClock> clock;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<AppState> state;
};

// Sends the process's log lines to a temporary folder for one test.
class LogCapture {
 public:
  LogCapture() { init_logging(dir_.path()); }
  ~LogCapture() { init_logging({}); }
  std::string text() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }
  bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

 private:
  orvane::testing::TempDir dir_;
};

}  // namespace orvane::link::testing
