// DevService: starts the local stand-in web service (tools/devservice/server.js under node) on a
// free port for a test program and talks to its control endpoints; for tests only, one thread
// at a time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "core/http_client.h"

extern char** environ;

namespace orvane::testing {

// What a test that talks to the stand-in service over https says where it cannot run: only a
// development build (ORVANE_DEV_KEYS) trusts the certificate and key the service makes, so it is
// skipped where development_trust_enabled() is false, as in a packager's plain Release build.
inline constexpr const char* kNeedsDevelopmentTrust =
    "needs ORVANE_DEV_KEYS: only a development build trusts the stand-in service's certificate and key";

// The repository's top folder: ORVANE_SOURCE_DIR (set by ctest), else worked out from this file.
inline std::filesystem::path source_dir() {
  if (const char* dir = std::getenv("ORVANE_SOURCE_DIR"); dir != nullptr && *dir != '\0') return dir;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

class DevService {
 public:
  // `state_dir`: a temporary folder of the caller's for the key and certificate; `http`: plain
  // HTTP instead of HTTPS; `demo_dir`: the folder of orvane-demoapp (a shell stand-in without).
  explicit DevService(const std::filesystem::path& state_dir, bool http = false,
                      const std::filesystem::path& demo_dir = {}) {
    std::vector<std::string> args{"node",        (source_dir() / "tools/devservice/server.js").string(),
                                  "--port",      "0",
                                  "--state-dir", state_dir.string()};
    if (http) args.emplace_back("--http");
    if (!demo_dir.empty()) {
      args.emplace_back("--demo-dir");
      args.push_back(demo_dir.string());
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The service takes nothing else of ours: an inherited pipe end would keep a reader of it
    // (a shell pipeline around the caller) waiting for as long as the service runs.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const int rc = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start node");
    }

    // The one line the service prints once it listens.
    std::string line;
    char c;
    pollfd pfd{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos) {
      if (::poll(&pfd, 1, 30000) <= 0 || ::read(out[0], &c, 1) != 1) {
        ::close(out[0]);
        stop();
        throw std::runtime_error("the stand-in service did not start; output so far: " + line);
      }
      line += c;
    }
    ::close(out[0]);
    info_ = nlohmann::json::parse(line);
    base_ = info_["base"].get<std::string>();
    public_key_ = info_["publicKey"].get<std::string>();
    if (info_["caFile"].is_string()) ca_file_ = info_["caFile"].get<std::string>();
    if (info_.contains("updateKey") && info_["updateKey"].is_string())
      update_key_ = info_["updateKey"].get<std::string>();

    HttpClientConfig config;
    if (!ca_file_.empty()) config.extra_ca_file = ca_file_;
    auto client = HttpClient::create(config);
    if (!client) throw std::runtime_error(client.error().display());
    client_ = *client;
  }

  ~DevService() { stop(); }
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  const std::string& base() const { return base_; }
  const std::string& key_id() const { return key_id_; }
  const std::string& public_key() const { return public_key_; }
  // Base64 of the minisign public key file that signs launcher packages; empty without minisign.
  const std::string& update_key() const { return update_key_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // A client that trusts the service's certificate.
  const std::shared_ptr<HttpClient>& client() const { return client_; }

  // POST of a JSON body to a control path; the parsed answer. Throws unless the status is 200.
  nlohmann::json post(const std::string& path, const nlohmann::json& body) const {
    return nlohmann::json::parse(post_text(path, body.dump()));
  }

  std::string post_text(const std::string& path, const std::string& body) const {
    std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), &curl_easy_cleanup);
    auto ok = client_->prepare(easy.get(), base_ + path);
    if (!ok) throw std::runtime_error(ok.error().display());
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(
        easy.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* user) -> size_t {
          static_cast<std::string*>(user)->append(data, size * n);
          return size * n;
        });
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer);
    const CURLcode rc = curl_easy_perform(easy.get());
    curl_slist_free_all(headers);
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      throw std::runtime_error("POST " + path + " failed (" + std::to_string(status) + "): " + answer);
    }
    return answer;
  }

  void reset() const { post("/__control", {{"op", "reset"}}); }
  // Adds a fault (see the service's README); returns its id.
  int fault(nlohmann::json fields) const {
    fields["op"] = "fault";
    return post("/__control", fields)["id"].get<int>();
  }
  // Serves `spec` (path, query, json/text/base64, sign) until the next reset.
  nlohmann::json publish(const nlohmann::json& spec) const { return post("/__publish", spec); }
  // The object signed with the development key, compact, with keyId "dev-1" unless `key_id`
  // gives another ("-" keeps the document's own).
  std::string sign(const nlohmann::json& doc, const std::string& key_id = "") const {
    return post_text(key_id.empty() ? "/__sign" : "/__sign?keyId=" + key_id, doc.dump());
  }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  pid_t pid_ = -1;
  nlohmann::json info_;
  std::string base_;
  std::string key_id_ = "dev-1";
  std::string public_key_;
  std::string update_key_;
  std::filesystem::path ca_file_;
  std::shared_ptr<HttpClient> client_;
};

}  // namespace orvane::testing
