/*
 * Checks the HTTP client end to end: documents are published on a local development service,
 * fetched through get(), and the status, body or error text is compared. The HttpClientTest cases
 * share one HTTPS service for the whole suite, reset before each test, while each test builds its
 * own clients; two cases start a second service of their own. Connection reuse is judged from the
 * server's side, by the connection numbers in the service's request log. The HttpClientSetup cases
 * need no service, and one of them runs a disabled test in a separate process that has no libcurl.
 */
#include "core/http_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/test_temp_dir.h"
#include "core/test_without_libraries.h"
#include "tests/support/devservice.h"

namespace orvane {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new orvane::testing::TempDir();
    // The service is given a path inside dir_, so the directory is made first and, in
    // TearDownTestSuite, deleted last.
    service_ = new orvane::testing::DevService(dir_->path() / "https");
  }
  static void TearDownTestSuite() {
    delete service_;
    delete dir_;
  }
  void SetUp() override { service_->reset(); }

  // Trusts the suite's service unless the test names another extra certificate file. A test that
  // needs a client without any extra file therefore has to call HttpClient::create itself. Failure
  // is thrown because gtest's ASSERT macros only work in functions returning void; gtest reports
  // the exception as a failure of the test.
  static std::shared_ptr<HttpClient> client(HttpClientConfig config = {}) {
    if (!config.extra_ca_file) config.extra_ca_file = service_->ca_file();
    auto c = HttpClient::create(std::move(config));
    if (!c) throw std::runtime_error(c.error().display());
    return *c;
  }
  // Serves `text` at `path` and returns its address.
  static std::string publish_text(const std::string& path, const std::string& text) {
    return service_->publish({{"path", path}, {"text", text}})["url"].get<std::string>();
  }

  static orvane::testing::TempDir* dir_;
  static orvane::testing::DevService* service_;
};

orvane::testing::TempDir* HttpClientTest::dir_ = nullptr;
orvane::testing::DevService* HttpClientTest::service_ = nullptr;

TEST_F(HttpClientTest, FetchesOverHttpsWithTheExtraCertificate) {
  const std::string url = publish_text("/docs/a.txt", "0123456789");
  auto response = client()->get(url);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "0123456789");
  // The value is a view, not a copy, so it is used only before `response` is assigned again below.
  const auto etag = response->header("etag");
  ASSERT_TRUE(etag);
  EXPECT_THAT(std::string(*etag), StartsWith("\""));
  EXPECT_EQ(response->header("ETAG"), etag);
  EXPECT_FALSE(response->header("x-not-sent"));

  // Headers of the request reach the server: a range gives a partial answer.
  const HttpHeader range[] = {{"Range", "bytes=4-"}};
  // "bytes=4-" skips bytes 0 to 3 of the ten, which leaves the six bytes "456789" and status 206
  // instead of 200.
  response = client()->get(url, range);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 206);
  EXPECT_EQ(response->body, "456789");

  // Statuses are answers, not failures.
  response = client()->get(service_->base() + "/docs/missing");
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 404);
}

TEST_F(HttpClientTest, RefusesServersItDoesNotTrust) {
  const std::string url = publish_text("/docs/a.txt", "x");
  // Built without client(), which would add the service's certificate and let the request succeed.
  auto plain = HttpClient::create({});
  ASSERT_TRUE(plain) << plain.error();
  const auto response = (*plain)->get(url);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().code, "E-UPD-001");
  EXPECT_THAT(response.error().message, HasSubstr("certificate"));
}

TEST_F(HttpClientTest, TrustsTheExtraCertificateBesideTheSystemStore) {
  // A second service stands in for a server that the system's store vouches for.
  orvane::testing::DevService other(dir_->path() / "other");
  const std::string ours = publish_text("/docs/a.txt", "ours");
  const std::string theirs = other.publish({{"path", "/b"}, {"text", "theirs"}})["url"].get<std::string>();
  HttpClientConfig config;
  config.system_ca_file = other.ca_file();
  // client() takes the configuration by value and adds the suite's certificate to its copy, so
  // this client has one service's certificate as the extra file and the other's as the system
  // store. Both fetches succeed only if the two files are joined rather than one replacing the
  // other.
  const auto both = client(config);
  EXPECT_EQ(both->get(ours).value().body, "ours");
  EXPECT_EQ(both->get(theirs).value().body, "theirs");

  config.extra_ca_file = std::nullopt;
  auto only_system = HttpClient::create(config);
  ASSERT_TRUE(only_system);
  // Without an extra file the default store applies, which knows neither service.
  EXPECT_FALSE((*only_system)->get(theirs));
}

TEST_F(HttpClientTest, RefusesAddressesBeforeConnecting) {
  struct Case {
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {"http://example.invalid/releases.json", "plain http is only used for 127.0.0.1 and localhost; use https"},
      {"http://127.0.0.2:1/x", "plain http is only used for 127.0.0.1 and localhost; use https"},
      {"http://localhost.example.invalid/x", "plain http is only used for 127.0.0.1 and localhost; use https"},
      {"ftp://127.0.0.1/x", "the protocol ftp is not used; use https"},
      {"file:///etc/passwd", "the protocol file is not used; use https"},
      {"", "invalid address: Bad scheme"},
      {"https://", "invalid address: No host part in the URL"},
      {"not an address", "invalid address: Bad scheme"},
  };
  for (const auto& c : cases) {
    const auto response = client()->get(c.url);
    ASSERT_FALSE(response) << c.url;
    EXPECT_EQ(response.error(), AppError::make("E-UPD-001", c.message)) << c.url;
  }
}

TEST_F(HttpClientTest, AllowsPlainHttpToTheLoopbackHost) {
  orvane::testing::DevService plain(dir_->path() / "http", /*http=*/true);
  const std::string url = plain.publish({{"path", "/p"}, {"text", "plain"}})["url"].get<std::string>();
  ASSERT_THAT(url, StartsWith("http://127.0.0.1:"));
  for (const std::string& address : {url, "http://localhost" + url.substr(url.find(':', 5))}) {
    const auto response = client()->get(address);
    ASSERT_TRUE(response) << address << ": " << response.error();
    EXPECT_EQ(response->body, "plain") << address;
  }
}

TEST_F(HttpClientTest, CapsTheBodyOfSmallDocuments) {
  const std::string url = publish_text("/docs/ten.txt", "0123456789");
  HttpClientConfig config;
  // The cap is inclusive: a body of exactly 10 bytes passes a limit of 10 and fails a limit of 9.
  config.max_body_bytes = 10;
  EXPECT_TRUE(client(config)->get(url));
  config.max_body_bytes = 9;
  const auto response = client(config)->get(url);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), AppError::make("E-UPD-001", "the answer is larger than 9 bytes"));
}

TEST_F(HttpClientTest, EndsRequestsAtTheirTimeOut) {
  const std::string url = publish_text("/docs/stall.txt", "0123456789");
  service_->fault({{"path", "/docs/stall.txt"}, {"stallAfter", 2}, {"stallMs", nullptr}});
  // The default configuration allows six hours for a request and has no stall limit, so the 300 ms
  // given here are what ends the stalled answer in reasonable time.
  const auto response = client()->get(url, {}, std::chrono::milliseconds(300));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().code, "E-UPD-001");
  EXPECT_THAT(response.error().message, HasSubstr("timed out"));
}

TEST_F(HttpClientTest, ReportsConnectionFailures) {
  // A port that was free a moment ago: nothing listens there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is still 0, which lets the kernel pick a free one; getsockname then reads
  // back which it was, in network byte order.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);

  const auto response = client()->get("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().code, "E-UPD-001");
  // Without its first letter the word matches both "Connect" and "connect" in libcurl's text.
  EXPECT_THAT(response.error().message, HasSubstr("onnect"));
}

TEST_F(HttpClientTest, ServesManyThreadsAtOnce) {
  std::vector<std::string> urls;
  // Each body has its own length and letter (number 2 is 1002 times "c"), so an answer handed to
  // the wrong thread or cut short cannot pass for the right one.
  for (int i = 0; i < 4; ++i)
    urls.push_back(publish_text("/docs/t" + std::to_string(i), std::string(1000 + i, 'a' + i)));
  const auto shared = client();
  std::vector<std::thread> threads;
  // One counter per thread: the threads write to different elements, so no lock is needed, and the
  // vector is read only after the joins.
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    // `t` is copied because the loop changes it while the thread runs; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Staggers the addresses so that threads ask for different documents at once: thread 3
        // fetches 3, 0, 1, 2, 3.
        const int n = (t + i) % 4;
        const auto response = shared->get(urls[static_cast<std::size_t>(n)]);
        if (response && response->body == std::string(1000 + n, 'a' + n)) ++good[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, std::vector<int>(8, 5));
}

// The numbers of the connections that the service saw the requests for `path` come on, in order.
std::vector<int> connections_of(const orvane::testing::DevService& service, const std::string& path) {
  std::vector<int> numbers;
  const auto log = service.client()->get(service.base() + "/__log?path=" + path);
  if (!log) throw std::runtime_error(log.error().display());
  const Json answer = Json::parse(log->body);
  for (const auto& entry : answer["requests"]) numbers.push_back(entry["connection"].get<int>());
  return numbers;
}

TEST_F(HttpClientTest, KeepsOneConnectionPerHostAndOpensANewOneWhenTheServerClosedIt) {
  const std::string url = publish_text("/docs/kept.txt", "kept");
  const std::string missing = service_->base() + "/docs/kept-missing";
  const auto one = client();
  for (int i = 0; i < 12; ++i) {
    // Requests 3, 7 and 11 go to the missing document, which leaves nine of the twelve for `url`.
    const auto response = one->get(i % 4 == 3 ? missing : url);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, i % 4 == 3 ? 404 : 200);
  }
  auto seen = connections_of(*service_, "/docs/kept.txt");
  ASSERT_EQ(seen.size(), 9u);
  // Every request, answered 404 or 200, came on the first request's connection.
  EXPECT_THAT(seen, ::testing::Each(seen.front()));
  EXPECT_THAT(connections_of(*service_, "/docs/kept-missing"), ::testing::Each(seen.front()));

  // The server ends the idle connection: the next requests open one new connection.
  service_->post("/__control", {{"op", "closeIdleConnections"}});
  for (int i = 0; i < 3; ++i) {
    const auto response = one->get(url);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->body, "kept");
  }
  seen = connections_of(*service_, "/docs/kept.txt");
  // The log keeps growing: entries 0 to 8 are from before the close, 9 to 11 from after it.
  ASSERT_EQ(seen.size(), 12u);
  EXPECT_NE(seen[9], seen[0]);
  EXPECT_EQ(seen[10], seen[9]);
  EXPECT_EQ(seen[11], seen[9]);

  // A handle leased for a transfer of the caller's (bundle files) takes the same connection.
  {
    // The inner block ends the lease before the log is read, which gives the handle back to `one`.
    const HttpClient::Lease lease = one->lease();
    ASSERT_NE(lease.get(), nullptr);
    ASSERT_TRUE(one->prepare(lease.get(), url));
    // libcurl would write the body to standard output without a callback. The unary plus turns the
    // lambda into a plain function pointer, which the variadic curl_easy_setopt needs; returning
    // fewer than size * n bytes would abort the transfer.
    curl_easy_setopt(
        lease.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    ASSERT_EQ(curl_easy_perform(lease.get()), CURLE_OK);
  }
  seen = connections_of(*service_, "/docs/kept.txt");
  ASSERT_EQ(seen.size(), 13u);
  EXPECT_EQ(seen[12], seen[9]);
}

// Run by the test below, in a process where libcurl cannot be loaded.
TEST(HttpClientSetup, DISABLED_WithoutLibcurl) {
  const auto client = HttpClient::create({});
  // Creation succeeds even here, since libcurl is loaded only for the first request.
  ASSERT_TRUE(client) << client.error();
  // The second round shows that a failed set-up is reported again by later requests, not just by
  // the one that attempted it.
  for (int i = 0; i < 2; ++i) {
    const auto response = (*client)->get("https://127.0.0.1:9/x");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().code, "E-UPD-001");
    EXPECT_THAT(response.error().message, StartsWith("http client: libcurl.so.4 could not be loaded: "));
  }
  EXPECT_EQ(url_encode_component("a b"), "a%20b");
}

TEST(HttpClientSetup, ClientWithoutLibcurlFailsEachRequestClearly) {
  const auto run = orvane::testing::run_without_libraries("HttpClientSetup.DISABLED_WithoutLibcurl");
  EXPECT_EQ(run.status, 0) << run.output;
  // The exit status alone is not enough: a gtest run whose filter matches no test can end with 0
  // as well.
  EXPECT_THAT(run.output, HasSubstr("[  PASSED  ] 1 test")) << run.output;
}

TEST(HttpClientSetup, MissingCertificateFileFailsConstruction) {
  HttpClientConfig config;
  // Certificate files are read when the client is built, so this error comes from create() and not
  // from the first request.
  config.extra_ca_file = "/nonexistent/orvane-ca.pem";
  const auto client = HttpClient::create(config);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(),
            AppError::make("E-UPD-001", "http client: certificate file /nonexistent/orvane-ca.pem does not exist"));
}

TEST(HttpClientSetup, StatusTextsAndEncoding) {
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(410), "410 Gone");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
  // An unassigned number in the success range gets no phrase borrowed from its class.
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");

  EXPECT_EQ(url_encode_component("stable"), "stable");
  EXPECT_EQ(url_encode_component("a-b.c_d~e"), "a-b.c_d~e");
  // Encoding works on bytes: the two UTF-8 bytes of one letter become %C3%BC, and a space becomes
  // %20, not "+".
  EXPECT_EQ(url_encode_component("beta&os=x 1/\xc3\xbc#"), "beta%26os%3Dx%201%2F%C3%BC%23");
  EXPECT_EQ(url_encode_component(""), "");
  // The length 8 is given explicitly because a view made from the bare literal would end at the
  // zero byte, after "a".
  EXPECT_EQ(url_encode_component(std::string_view("a\0b!*'()", 8)), "a%00b%21%2A%27%28%29");
}

}  // namespace
}  // namespace orvane
