// The HTTP, archive and secret-store libraries are opened on their first use; when one cannot
// be, every call of it fails with the library's own failure code and one reported line.
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/test_without_libraries.h"
#include "platform/libraries.h"
#include "platform/secrets.h"

namespace orvane::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

bool loaded(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

TEST(LazyLibraries, OpenOnFirstUseAndForwardEachArgumentType) {
  // Nothing in this program has used the archive library yet.
  EXPECT_FALSE(loaded("libarchive.so.13"));
  archive* a = archive_read_new();
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(loaded("libarchive.so.13"));
  EXPECT_EQ(archive_read_free(a), ARCHIVE_OK);

  // Options of each argument type reach libcurl as that type: a number, a text, a function, a
  // 64-bit size and a blob; and the information items come back through their pointers.
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 3L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:9/x"), CURLE_OK);
  curl_write_callback write = [](char*, size_t size, size_t count, void*) { return size * count; };
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, curl_off_t{5'000'000'000}), CURLE_OK);
  char pem[] = "not a certificate";
  curl_blob blob{pem, sizeof pem - 1, CURL_BLOB_COPY};
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob), CURLE_OK);
  // An option number libcurl does not have is refused by libcurl itself.
  EXPECT_EQ(curl_easy_setopt(easy, static_cast<CURLoption>(CURLOPTTYPE_LONG + 9999), 1L), CURLE_UNKNOWN_OPTION);
  char* url = nullptr;
  ASSERT_EQ(curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
  EXPECT_STREQ(url, "http://127.0.0.1:9/x");
  long redirects = -1;
  ASSERT_EQ(curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects), CURLE_OK);
  EXPECT_EQ(redirects, 0);
  curl_easy_cleanup(easy);

  CURLSH* share = curl_share_init();
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS), CURLSHE_OK);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_USERDATA, nullptr), CURLSHE_OK);
  EXPECT_EQ(curl_share_cleanup(share), CURLSHE_OK);
}

// Run by the test below, in a process where none of the three libraries can be loaded.
TEST(LazyLibraries, DISABLED_UnloadableLibrariesFailEachCall) {
  std::mutex lock;
  std::vector<std::string> lines;
  set_library_failure_reporter([&](const std::string& line) {
    std::lock_guard guard(lock);
    lines.push_back(line);
  });

  EXPECT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_FAILED_INIT);
  EXPECT_EQ(curl_easy_init(), nullptr);
  EXPECT_EQ(curl_url(), nullptr);
  EXPECT_EQ(curl_easy_setopt(nullptr, CURLOPT_URL, "https://example.invalid/"), CURLE_FAILED_INIT);
  EXPECT_EQ(curl_slist_append(nullptr, "a: b"), nullptr);
  curl_easy_cleanup(nullptr);
  EXPECT_THAT(curl_easy_strerror(CURLE_FAILED_INIT), StartsWith("libcurl.so.4 could not be loaded: "));

  EXPECT_EQ(archive_read_new(), nullptr);
  EXPECT_EQ(archive_read_open_filename(nullptr, "x.tar.gz", 4096), ARCHIVE_FATAL);
  EXPECT_THAT(archive_error_string(nullptr), StartsWith("libarchive.so.13 could not be loaded: "));

  // No secret service to reach: the store answers "unavailable", as without a session bus.
  const SecretItem item{"orvane/test", "orvane", "someone"};
  auto read = system_secret_store()->read(item);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, SecretError::Kind::unavailable);
  EXPECT_THAT(read.error().text, StartsWith("libsecret-1.so.0 could not be loaded: "));
  auto written = system_secret_store()->write(item, "secret", "label");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, SecretError::Kind::unavailable);
  EXPECT_FALSE(system_secret_store()->remove(item));
  prepare_system_secret_store();

  set_library_failure_reporter({});
  // One line for each library, however often it was called.
  EXPECT_THAT(lines, ElementsAre(StartsWith("libcurl.so.4 could not be loaded: "),
                                 StartsWith("libarchive.so.13 could not be loaded: "),
                                 StartsWith("libsecret-1.so.0 could not be loaded: ")));
  EXPECT_FALSE(loaded("libcurl.so.4"));
}

TEST(LazyLibraries, UnloadableLibrariesFailEachCallWithoutACrash) {
  const auto run = testing::run_without_libraries("LazyLibraries.DISABLED_UnloadableLibrariesFailEachCall");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("[  PASSED  ] 1 test")) << run.output;
}

}  // namespace
}  // namespace orvane::platform
