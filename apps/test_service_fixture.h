// ServiceTest: a GoogleTest fixture with the local stand-in service, an independent signer and the
// keys that trust both, shared by the tests of one test program; for tests only, one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/test_temp_dir.h"
#include "tests/support/devservice.h"
#include "tests/support/independent_signer.h"

namespace orvane::testing {

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::filesystem::create_directories(dir_->path() / "signer");
    service_ = new DevService(dir_->path() / "service");
    signer_ = new IndependentSigner(dir_->path() / "signer");
    signer_->new_key("trusted");
    signer_->new_key("rogue");
    keys_ = new std::vector<SigningKey>{key(service_->key_id(), service_->public_key()),
                                        key("ind-1", signer_->public_base64("trusted"))};
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete signer_;
    delete service_;
    delete dir_;
  }
  void SetUp() override { service_->reset(); }

  static SigningKey key(const std::string& id, const std::string& base64) {
    auto k = parse_signing_key(id, base64);
    if (!k) throw std::runtime_error(k.error().display());
    return *k;
  }

  // Serves `document` at `path` (and query), signed by the service with "dev-1".
  static void publish_signed(const std::string& path, const nlohmann::json& document,
                             const nlohmann::json& query = nullptr) {
    nlohmann::json spec{{"path", path}, {"json", document}, {"sign", true}};
    if (!query.is_null()) spec["query"] = query;
    service_->publish(spec);
  }
  // Serves the exact text at `path` (and query).
  static void publish_text(const std::string& path, const std::string& text, const nlohmann::json& query = nullptr) {
    nlohmann::json spec{{"path", path}, {"text", text}};
    if (!query.is_null()) spec["query"] = query;
    service_->publish(spec);
  }
  // Serves `status` for the next request of `path`.
  static void answer_status(const std::string& path, int status) {
    service_->fault({{"path", path}, {"statuses", nlohmann::json::array({status})}});
  }

  static const HttpClient& client() { return *service_->client(); }
  static const std::vector<SigningKey>& keys() { return *keys_; }

  static TempDir* dir_;
  static DevService* service_;
  static IndependentSigner* signer_;
  static std::vector<SigningKey>* keys_;
};

inline TempDir* ServiceTest::dir_ = nullptr;
inline DevService* ServiceTest::service_ = nullptr;
inline IndependentSigner* ServiceTest::signer_ = nullptr;
inline std::vector<SigningKey>* ServiceTest::keys_ = nullptr;

}  // namespace orvane::testing
