#include "jobs/download.h"

#include <atomic>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "core/test_eventually.h"
#include "jobs/jobs_test_support.h"
#include "tests/support/devservice.h"

namespace orvane::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::LogCapture;
using testing::slurp;

// The stand-in service's request log for one path, oldest first.
std::vector<json> requests_of(const orvane::testing::DevService& service, const std::string& path) {
  // The handle is owned from the start, so the early returns below release it too.
  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), &curl_easy_cleanup);
  // A failed preparation or transfer yields an empty list, just like a path without requests.
  if (!service.client()->prepare(easy.get(), service.base() + "/__log?path=" + path)) return {};
  std::string answer;
  // curl_easy_setopt is variadic, so the unary plus is needed to turn the lambda into a plain
  // function pointer.
  curl_easy_setopt(
      easy.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* user) -> size_t {
        static_cast<std::string*>(user)->append(data, size * n);
        // libcurl aborts the transfer with a write error unless the callback returns the full
        // number of bytes it was handed.
        return size * n;
      });
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer);
  if (curl_easy_perform(easy.get()) != CURLE_OK) return {};
  const json log = json::parse(answer);
  return log["requests"].get<std::vector<json>>();
}

// The same seed gives the same bytes on each run, because the output of mt19937 is fixed by the
// standard; each draw keeps only its low 8 bits.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The service is given this folder's path, so the folder is created first and, in
    // TearDownTestSuite, deleted last.
    state_dir_ = new orvane::testing::TempDir();
    service_ = new orvane::testing::DevService(state_dir_->path());
  }
  static void TearDownTestSuite() {
    delete service_;
    delete state_dir_;
    service_ = nullptr;
    state_dir_ = nullptr;
  }

  void SetUp() override {
    service().reset();
    client_ = service().client();
    // Seeding with the test's name gives a test its own repeatable content. The 307200 bytes leave
    // room for the cut points used below, such as 50000 and 100000.
    data_ = random_bytes(300 * 1024, static_cast<unsigned>(std::hash<std::string>{}(test_name())));
    path_ = "/files/test/" + test_name() + ".bin";
    const auto published = publish();
    url_ = published["url"].get<std::string>();
    etag_ = published["etag"].get<std::string>();
    // Nothing here creates the "downloads" folder; download_part has to make it.
    part_ = dir_ / "downloads" / "setup.exe.part";
  }
  // Members are destroyed in reverse order, so mu_ and calls_ would go before runtime_. Stopping
  // the runtime here ends callbacks that use them while they still exist. In
  // ADroppedDownloadDoesNotHoldTheRuntimeUp this is the second shutdown call.
  void TearDown() override { runtime_->shutdown(); }

  static orvane::testing::DevService& service() { return *service_; }
  json publish() { return service().publish(json{{"path", path_}, {"base64", base64_encode(data_)}}); }
  std::vector<json> requests() { return requests_of(service(), path_); }
  void control(std::string op) { service().post("/__control", json{{"op", std::move(op)}}); }
  static std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

  // Blocks the test thread until the coroutine finishes. The two default delays allow three
  // attempts. A caller that passes its own progress function leaves calls_ unfilled.
  Result<DownloadOutcome> download(std::uint64_t expected, std::vector<std::chrono::milliseconds> delays = {1ms, 1ms},
                                   DownloadProgress progress = {}) {
    if (!progress) {
      progress = [this](std::uint64_t done, std::uint64_t total) {
        // The callback runs on the downloading thread while the test thread may be polling
        // calls().
        std::lock_guard lk(mu_);
        calls_.emplace_back(done, total);
      };
    }
    return runtime_->block_on(
        download_part(*runtime_, client_, url_, part_, control_, std::move(delays), std::move(progress), expected));
  }

  // Returns a copy made under the lock, so a test can inspect it while the download goes on adding
  // reports.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Leaves a partial file by cutting the answer after `bytes` bytes, without retries.
  void leave_partial(std::size_t bytes) {
    // The fault applies to one request only, so the next download meets a normal answer. The cut
    // request stays in the service's log and is log[0] for the tests that read it.
    service().fault({{"path", path_}, {"times", 1}, {"dropAfter", bytes}});
    // With an empty delay list the first transient failure is already the last one.
    ASSERT_EQ(download(data_.size(), {}).value(), DownloadOutcome::RetriesExhausted);
    ASSERT_EQ(fs::file_size(part_), bytes);
    std::lock_guard lk(mu_);
    // Clearing makes calls().front() belong to the download that follows.
    calls_.clear();
  }

  inline static orvane::testing::TempDir* state_dir_ = nullptr;
  inline static orvane::testing::DevService* service_ = nullptr;
  orvane::testing::TempDir dir_;
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(RuntimeOptions{.workers = 2});
  std::shared_ptr<HttpClient> client_;
  std::shared_ptr<JobControl> control_ = std::make_shared<JobControl>();
  std::string data_, path_, url_, etag_;
  fs::path part_;
  std::mutex mu_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls_;
};

// The first answer is cut after 100000 of 307200 bytes. The second request asks for the rest, so
// its body is 207200 bytes and the sidecar's total is 100000 + 207200 = 307200.
TEST_F(DownloadTest, ResumesAfterADropWithRangeAndIfRange) {
  LogCapture logs;
  service().fault({{"path", path_}, {"times", 1}, {"dropAfter", 100000}});
  ASSERT_EQ(download(data_.size()).value(), DownloadOutcome::Completed);
  EXPECT_EQ(slurp(part_), data_);
  const auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  // A null range means the request carried no Range header.
  EXPECT_TRUE(log[0]["range"].is_null());
  EXPECT_EQ(log[1]["range"], "bytes=100000-");
  EXPECT_EQ(log[1]["ifRange"], etag_);
  EXPECT_EQ(log[1]["status"], 206);
  // The resumed attempt reports from where it continues.
  const auto c = calls();
  // The first report comes before any byte has been counted.
  EXPECT_EQ(c.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{data_.size()}));
  EXPECT_NE(std::find(c.begin(), c.end(), std::make_pair(std::uint64_t{100000}, std::uint64_t{data_.size()})), c.end());
  EXPECT_EQ(c.back(), std::make_pair(std::uint64_t{data_.size()}, std::uint64_t{data_.size()}));
  EXPECT_EQ(logs.matching(fmt::format("[warn] core: download retry 1 for {}: ", url_)).size(), 1u);
  EXPECT_EQ(read_part_meta(part_), (PartMeta{etag_, url_, data_.size()}));
  // Comparing the raw text pins the key order, the two-space indent and the absence of a final
  // newline. dump() supplies the quotes and escapes of the strings.
  EXPECT_EQ(slurp(part_meta_path(part_)), fmt::format("{{\n  \"etag\": {},\n  \"url\": {},\n  \"total\": {}\n}}",
                                                      json(etag_).dump(), json(url_).dump(), data_.size()));
}

// In both cases the resume request is answered with 200 and a body that starts at byte 0.
// Appending it to the 50000 bytes already there would corrupt the file, so it must be rewritten
// and progress must begin again at 0.
TEST_F(DownloadTest, ServerSideChangesStartTheFileOver) {
  struct Case {
    const char* name;
    json fault;
  };
  const Case cases[] = {
      {"changed ETag", {{"changeEtag", true}}},
      {"ignored Range", {{"ignoreRange", true}}},
  };
  for (const auto& c : cases) {
    remove_part_files(part_);
    // The reset empties the request log, so in each round log[0] is the cut request and log[1] the
    // resume.
    service().reset();
    publish();
    leave_partial(50000);
    json fault = c.fault;
    fault["path"] = path_;
    service().fault(fault);
    ASSERT_EQ(download(data_.size()).value(), DownloadOutcome::Completed) << c.name;
    EXPECT_EQ(slurp(part_), data_) << c.name;
    const auto log = requests();
    ASSERT_EQ(log.size(), 2u) << c.name;
    EXPECT_EQ(log[1]["range"], "bytes=50000-") << c.name;
    EXPECT_EQ(log[1]["status"], 200) << c.name;
    EXPECT_EQ(calls().front(), std::make_pair(std::uint64_t{0}, std::uint64_t{data_.size()})) << c.name;
  }
}

// The shift makes the 206 answer claim to start at 50007 while the file ends at 50000. Its body
// cannot be used, so a third request without Range fetches everything.
TEST_F(DownloadTest, ContentRangeThatDoesNotContinueTheFileStartsOver) {
  leave_partial(50000);
  LogCapture logs;
  service().fault({{"path", path_}, {"contentRangeShift", 7}});
  ASSERT_EQ(download(data_.size()).value(), DownloadOutcome::Completed);
  EXPECT_EQ(slurp(part_), data_);
  const auto log = requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1]["range"], "bytes=50000-");
  EXPECT_EQ(log[1]["status"], 206);
  EXPECT_TRUE(log[2]["range"].is_null());
  EXPECT_EQ(log[2]["status"], 200);
  EXPECT_EQ(logs.matching(fmt::format("download {} starts over: the server answered bytes 50007-", url_)).size(), 1u);
  // Starting over is not a failed attempt.
  EXPECT_TRUE(logs.matching("download retry").empty());
}

TEST_F(DownloadTest, ServiceErrorsAreRetriedOnTheSchedule) {
  LogCapture logs;
  // A signed link: its query is logged neither as it stands nor redacted.
  const std::string plain_url = url_;
  url_ += "?X-Signature=s3cret&expires=99";
  // The answers are used one per request: 503, wait, 502, wait, 200. That is exactly what the two
  // default delays allow.
  service().fault({{"path", path_}, {"statuses", "503,502,200"}});
  ASSERT_EQ(download(data_.size()).value(), DownloadOutcome::Completed);
  EXPECT_EQ(slurp(part_), data_);
  EXPECT_EQ(requests().size(), 3u);
  EXPECT_EQ(logs.matching(fmt::format("download retry 1 for {}: HTTP 503 Service Unavailable", plain_url)).size(), 1u);
  EXPECT_EQ(logs.matching(fmt::format("download retry 2 for {}: HTTP 502 Bad Gateway", plain_url)).size(), 1u);
  EXPECT_TRUE(logs.matching("X-Signature").empty());
  EXPECT_TRUE(logs.matching("?").empty());
}

// Five delays allow six requests. The sixth failure is logged as well, although no wait follows
// it, so the retry numbers run to 6 while the seventh 503 is never fetched.
TEST_F(DownloadTest, RetriesGiveUpAfterTheLastDelay) {
  LogCapture logs;
  service().fault({{"path", path_}, {"statuses", "503,503,503,503,503,503,503"}});
  EXPECT_EQ(download(data_.size(), {1ms, 1ms, 1ms, 1ms, 1ms}).value(), DownloadOutcome::RetriesExhausted);
  EXPECT_EQ(requests().size(), 6u);
  for (int n = 1; n <= 6; ++n) {
    EXPECT_EQ(logs.matching(fmt::format("download retry {} for {}: HTTP 503", n, url_)).size(), 1u) << n;
  }
  EXPECT_TRUE(logs.matching("download retry 7").empty());
}

TEST_F(DownloadTest, ClientErrorsEndAtOnce) {
  LogCapture logs;
  url_ = service().base() + "/files/test/missing.bin";
  // Two delays are available, yet only one request may be made, because a 404 is not transient.
  auto r = download(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "E-UPD-020");
  EXPECT_EQ(r.error().message, url_ + ": HTTP 404 Not Found");
  EXPECT_EQ(requests_of(service(), "/files/test/missing.bin").size(), 1u);
  EXPECT_TRUE(logs.matching("download retry").empty());
}

TEST_F(DownloadTest, MoreBytesThanExpectedStopTheDownload) {
  // The answer is 307210 bytes long against an expected 307200.
  service().fault({{"path", path_}, {"appendBytes", 10}});
  auto r = download(data_.size());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "E-UPD-021");
  // The excess must not reach the file, but the file may end short of the expected size, depending
  // on where the chunks were split.
  EXPECT_LE(fs::file_size(part_), data_.size());
  // Without an expected size any length is accepted.
  remove_part_files(part_);
  // The fault was set without a count and still applies, so the ten extra bytes arrive again and
  // are kept this time.
  ASSERT_EQ(download(0).value(), DownloadOutcome::Completed);
  EXPECT_EQ(fs::file_size(part_), data_.size() + 10);
}

TEST_F(DownloadTest, PauseAndCancelDuringTheBodyKeepThePartialFile) {
  for (const bool cancel : {false, true}) {
    remove_part_files(part_);
    service().reset();
    publish();
    // A flag left set from the previous round would end the download before its first request.
    control_ = std::make_shared<JobControl>();
    // Throttling keeps the body arriving slowly enough for the flag, raised at 65536 bytes, to be
    // seen before all 307200 are in.
    service().fault({{"path", path_}, {"throttle", 400000}});
    auto flag = [this, cancel](std::uint64_t done, std::uint64_t) {
      if (done >= 64 * 1024) (cancel ? control_->cancel : control_->pause) = true;
    };
    const auto outcome = download(data_.size(), {1ms}, flag).value();
    EXPECT_EQ(outcome, cancel ? DownloadOutcome::Cancelled : DownloadOutcome::Paused);
    const auto kept = fs::file_size(part_);
    EXPECT_GE(kept, 64u * 1024);
    EXPECT_LT(kept, data_.size());
    // What is kept must be an exact prefix of the resource, otherwise resuming at its length would
    // produce a wrong file.
    EXPECT_EQ(slurp(part_), data_.substr(0, kept));
    EXPECT_TRUE(read_part_meta(part_));

    // Going on later resumes where it stopped.
    control_ = std::make_shared<JobControl>();
    control("clearFaults");
    ASSERT_EQ(download(data_.size()).value(), DownloadOutcome::Completed);
    EXPECT_EQ(slurp(part_), data_);
    EXPECT_EQ(requests().back()["range"], fmt::format("bytes={}-", kept));
  }
}

TEST_F(DownloadTest, PauseEndsAStalledTransfer) {
  // No chunk follows the first 1000 bytes, so the pause has to be noticed without one arriving.
  service().fault({{"path", path_}, {"stallAfter", 1000}, {"stallMs", nullptr}});
  std::thread pauser([this] {
    // Two reports mean the opening one at 0 and at least one for received bytes, so the pause hits
    // a body in progress.
    orvane::testing::eventually([this] { return calls().size() >= 2; });
    control_->pause = true;
  });
  EXPECT_EQ(download(data_.size(), {60s}).value(), DownloadOutcome::Paused);
  pauser.join();
  EXPECT_EQ(fs::file_size(part_), 1000u);
}

TEST_F(DownloadTest, ADroppedDownloadDoesNotHoldTheRuntimeUp) {
  // The answer stalls for good; the transfer runs in slices, so stopping the runtime drops the
  // task at once instead of waiting for a transfer that never ends.
  service().fault({{"path", path_}, {"stallAfter", 1000}, {"stallMs", nullptr}});
  // Spawned instead of run through download(), which would block this thread and leave nobody to
  // stop the runtime.
  auto handle = runtime_->spawn(download_part(
      *runtime_, client_, url_, part_, control_, {1ms},
      [this](std::uint64_t done, std::uint64_t total) {
        std::lock_guard lk(mu_);
        calls_.emplace_back(done, total);
      },
      data_.size()));
  ASSERT_TRUE(orvane::testing::eventually([this] { return calls().size() >= 2; }));
  runtime_->shutdown();
  // The task was dropped before it had a result, and waiting on its handle reports that by
  // throwing.
  EXPECT_THROW(handle.wait(), TaskAbandoned);
  EXPECT_EQ(fs::file_size(part_), 1000u);
}

TEST_F(DownloadTest, PauseAndCancelEndARetryWait) {
  for (const bool cancel : {false, true}) {
    control_ = std::make_shared<JobControl>();
    service().reset();
    service().fault({{"path", path_}, {"statuses", "503"}});
    // The flag goes up once the first answer (503) has come, so the download is in its wait.
    std::thread setter([this, cancel] {
      orvane::testing::eventually([&] { return requests().size() == 1; });
      (cancel ? control_->cancel : control_->pause) = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = download(data_.size(), {120s}).value();
    const auto took = std::chrono::steady_clock::now() - start;
    setter.join();
    EXPECT_EQ(outcome, cancel ? DownloadOutcome::Cancelled : DownloadOutcome::Paused);
    // Far less than the 120 s delay: the wait watches the flags.
    EXPECT_LT(took, 30s);
    // A second request would mean the wait had ended by running out rather than by the flag.
    EXPECT_EQ(requests().size(), 1u);
  }
}

TEST_F(DownloadTest, PartialFileRules) {
  LogCapture logs;
  // Complete already: no request, one report.
  ASSERT_EQ(download(data_.size()).value(), DownloadOutcome::Completed);
  // Empties the request log, so that any entry found below comes from the second download.
  control("clearLog");
  calls_.clear();
  ASSERT_EQ(download(data_.size()).value(), DownloadOutcome::Completed);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(calls(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{data_.size(), data_.size()}}));

  // A partial file without a sidecar is thrown away: no Range is asked for.
  fs::remove(part_meta_path(part_));
  // Four bytes that would lead to "bytes=4-" and a corrupt file if they were taken as a valid
  // start.
  ASSERT_TRUE(write_file_atomic(part_, "junk"));
  ASSERT_EQ(download(data_.size()).value(), DownloadOutcome::Completed);
  EXPECT_EQ(slurp(part_), data_);
  EXPECT_TRUE(requests().back()["range"].is_null());

  // A sidecar of another address likewise.
  ASSERT_TRUE(write_file_atomic(part_, "junk"));
  // The stored total equals the junk's length, so only the differing address can disqualify the
  // file.
  ASSERT_TRUE(write_part_meta(part_, {std::nullopt, url_ + "?other", 4}));
  ASSERT_EQ(download(data_.size()).value(), DownloadOutcome::Completed);
  EXPECT_EQ(slurp(part_), data_);

  // A partial file longer than the resource: 416, thrown away, downloaded whole.
  ASSERT_TRUE(write_file_atomic(part_, data_ + "extra"));
  // Neither the sidecar's total nor the expected size reveals that the file is too long. The
  // request asks for bytes from 307205 of a 307200-byte resource, and the server refuses it.
  ASSERT_TRUE(write_part_meta(part_, {etag_, url_, 0}));
  control("clearLog");
  ASSERT_EQ(download(0).value(), DownloadOutcome::Completed);
  EXPECT_EQ(slurp(part_), data_);
  const auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["status"], 416);
  // Unlike a mismatched Content-Range, a 416 counts as a failed attempt and uses up a delay.
  EXPECT_EQ(logs.matching(fmt::format("download retry 1 for {}: range not satisfiable", url_)).size(), 1u);
}

TEST_F(DownloadTest, FileErrorsAreReturned) {
  // The sidecar cannot be written: a folder stands where it goes.
  fs::create_directories(part_meta_path(part_) / "x");
  auto r = download(data_.size());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "E-SYS-001");
  // Each obstacle is removed before the next is set up, so that a failure can only come from the
  // step under test.
  fs::remove_all(part_meta_path(part_));

  // The partial file cannot be opened: it is a folder.
  fs::create_directories(part_ / "x");
  r = download(data_.size());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "E-SYS-001");
  // The message names the failed step and the path, which tells this error from others with the
  // same code.
  EXPECT_TRUE(r.error().message.starts_with("open " + part_.string() + ": ")) << r.error().message;
  fs::remove_all(part_);

  // The folder of the partial file cannot be made: a file stands where it goes.
  ASSERT_TRUE(write_file_atomic(dir_ / "blocked", "x"));
  part_ = dir_ / "blocked" / "setup.exe.part";
  r = download(data_.size());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "E-SYS-001");
}

}  // namespace
}  // namespace orvane::jobs
