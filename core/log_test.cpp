#include "core/log.h"
#include "core/test_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/test_temp_dir.h"
#include "core/text.h"
#include "core/time_text.h"
#include "platform/fake/fakes.h"

namespace orvane {
namespace {

using orvane::testing::slurp;

namespace fs = std::filesystem;
using namespace std::chrono;
using platform::fake::FakeClock;
using testing::TempDir;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

SystemTime utc(std::string_view text) { return parse_rfc3339(text).value(); }

// The built-in rules over `in` as redact() runs them before and after prepare_redaction(): by
// the interpreter and by compiled code. Both must give one text.
std::string redacted_both_ways(std::string_view in) {
  static const Redactor interpreted(redaction_rules(), false);
  static const Redactor compiled(redaction_rules(), true);
  std::string out = interpreted.apply(in);
  EXPECT_EQ(compiled.apply(in), out) << "the compiled rules differ from the interpreter on: " << in;
  return out;
}

TEST(RedactTest, EachRuleOnItsOwnText) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      // bearer tokens, with any "=" padding
      {"Authorization: Bearer abc.DEF-12_~+/x==", "Authorization: Bearer [token]"},
      {"BEARER\tQWE= next", "BEARER\t[token] next"},
      // key = value pairs, in queries, JSON and prose
      {"GET /cb?password=hunter2&user=x", "GET /cb?password=[redacted]&user=x"},
      {R"({"token": "abc123", "n": 1})", R"({"token": "[redacted]", "n": 1})"},
      {R"({"Access_Token":"a.b.c","refreshtoken" = q})",
       R"({"Access_Token":"[redacted]","refreshtoken" = [redacted]})"},
      {"client secret: s3cr3t}", "client secret: [redacted]"},
      {"exit code: 5", "exit code: [redacted]"},
      {"errorCode=E-UPD-030", "errorCode=[redacted]"},
      // e-mail addresses
      {"mail john.doe+tag@example.co.uk now", "mail [email] now"},
      // phone numbers: international form, and a whole word of 10 or 11 digits starting with 0
      {"call +84 912 345 678 today", "call [phone] today"},
      {"call 0912345678 or 09123456789", "call [phone] or [phone]"},
      {"nine 091234567 and a12 0912345678x", "nine 091234567 and a12 0912345678x"},
      {"arabic +\xD9\xA8\xD9\xA4 \xD9\xA9\xD9\xA1\xD9\xA2 \xD9\xA3\xD9\xA4\xD9\xA5 \xD9\xA6\xD9\xA7\xD9\xA8",
       "arabic [phone]"},  // Unicode decimal digits count
      // user folder names
      {R"(c:\users\jane\AppData\x)", R"(c:\users\[user]\AppData\x)"},
      {R"(C:\Users\Jane Doe)", R"(C:\Users\[user] Doe)"},
      {"/home/jane/.local/share/orvane/logs", "/home/[user]/.local/share/orvane/logs"},
      {"/srv/home/jane and /homework/x", "/srv/home/[user] and /homework/x"},
      // deep-link queries
      {"opened orvane://open?app=x&t=1 ok", "opened orvane://open?[redacted] ok"},
      {"ORVANE://app/studio/run?x=1", "ORVANE://app/studio/run?[redacted]"},
      {"orvane://open/app-1 stays", "orvane://open/app-1 stays"},
      // other Authorization schemes, cookies, API keys, sessions and short password keys
      {"Authorization: Basic dXNlcjpodW50ZXIy", "Authorization: Basic [token]"},
      {R"({"authorization":"Digest abc123","n":1})", R"({"authorization":"Digest [token]","n":1})"},
      {"proxy-authorization: sk_live_51Hx", "proxy-authorization: [token]"},
      {"Cookie: sid=abc; theme=dark", "Cookie: [redacted]"},
      {R"(headers {"set-cookie": "id=a1; Path=/", "x": 1})", R"(headers {"set-cookie": "[redacted]", "x": 1})"},
      {"GET /v1?api_key=AKIA123&x=1 apikey: zz API-KEY=q",
       "GET /v1?api_key=[redacted]&x=1 apikey: [redacted] API-KEY=[redacted]"},
      {"login pwd: hunter3", "login pwd: [redacted]"},
      {"login passwd=hunter2&pwd=hunter3", "login passwd=[redacted]&pwd=[redacted]"},
      {"session=9f8e7d JSESSIONID=ABC session_id: x",
       "session=[redacted] JSESSIONID=[redacted] session_id: [redacted]"},
      // bare JSON web tokens
      {"got eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c end",
       "got [token] end"},
      // user names and passwords inside URLs, and query strings of web addresses
      {"proxy http://bob:hunter2@proxy.example.com:3128/ up", "proxy http://[redacted]@proxy.example.com:3128/ up"},
      {"git https://ghp_abc123@example.com/r.git", "git https://[redacted]@example.com/r.git"},
      {"fetch https://cdn.example.com/app.zip?X-Amz-Signature=ab12&Expires=99#part done",
       "fetch https://cdn.example.com/app.zip?[redacted]#part done"},
      {"fetch https://cdn.example.com/app.zip done", "fetch https://cdn.example.com/app.zip done"},
      // nothing to hide
      {"authorization failed: bad state", "authorization failed: bad state"},
      {"launcher 0.1.9 starting (background=false)", "launcher 0.1.9 starting (background=false)"},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted_both_ways(c.in), c.out) << c.in;
}

// A secret's whole value goes, however its syntax delimits it: nothing of a value with blanks,
// commas, ampersands, braces or escaped quotes may reach the log.
TEST(RedactTest, SecretValuesGoWholeAsTheirSyntaxDelimitsThem) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      // JSON strings: up to the closing quote, escaped quotes included
      {R"({"password":"correct horse S3CR3TA","n":1})", R"({"password":"[redacted]","n":1})"},
      {R"({"password": "a,b&c}d", "n": 1})", R"({"password": "[redacted]", "n": 1})"},
      {R"({"password":"ab\"cd\\","n":1})", R"({"password":"[redacted]","n":1})"},
      {R"({"token":"","n":1})", R"({"token":"[redacted]","n":1})"},
      {R"(cut short {"password":"correct horse)", R"(cut short {"password":"[redacted])"},
      // the same inside another JSON string (a payload logged as text)
      {R"({"body":"{\"password\":\"correct horse \\\"x\\\" S3CR3TA\"}","n":1})",
       R"({"body":"{\"password\":\"[redacted]\"}","n":1})"},
      // single quotes
      {"{'password': 'correct horse S3CR3TA', 'n': 1}", "{'password': '[redacted]', 'n': 1}"},
      // query and form values: up to the next "&"
      {"POST /login user=a&password=correct horse S3CR3TA&next=1", "POST /login user=a&password=[redacted]&next=1"},
      {"passphrase=my long phrase", "passphrase=[redacted]"},
      // header values: up to the end of the line
      {"X-Password: correct horse S3CR3TA", "X-Password: [redacted]"},
      {"credential: user:pa ss", "credential: [redacted]"},
      {"private_key: -----BEGIN PRIVATE KEY----- MIIEvQ", "private_key: [redacted]"},
      {R"({"private-key":"-----BEGIN KEY-----\nMIIE","x":1})", R"({"private-key":"[redacted]","x":1})"},
      {"Credentials=AKIA/2024/s3, SignedHeaders=host", "Credentials=[redacted]"},
      // tokens have no blanks: the rest of the line stays
      {"pin=1234 then otp: 987654, sid=S-1-5-21; ok", "pin=[redacted] then otp: [redacted], sid=[redacted]; ok"},
      {R"({"PIN":"12 34","user_pin":5678})", R"({"PIN":"[redacted]","user_pin":[redacted]})"},
      {"spin: 3, tip: 4, inside: 5", "spin: 3, tip: 4, inside: 5"},
      // URL signatures as bare query values; a "signature" in prose is no credential
      {"get /blob?sv=2020&sig=AbC%2Bd/e== x", "get /blob?sv=2020&sig=[redacted] x"},
      {"X-Goog-Signature=abc123&x=1", "X-Goog-Signature=[redacted]&x=1"},
      {"update signature: the package is signed for 1.2", "update signature: the package is signed for 1.2"},
      {"config: ok, design: x", "config: ok, design: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted_both_ways(c.in), c.out) << c.in;
}

TEST(RedactTest, RulesRunInOrderOverOneText) {
  const std::string in =
      "user jane@example.org on /home/jane with Bearer abc== sent {\"password\":\"pw\"} from +1 555 010 9999; "
      "link orvane://signin?returnTo=%2Fhome%2Fjane&code=42 phone 0123456789";
  const std::string out =
      "user [email] on /home/[user] with Bearer [token] sent {\"password\":\"[redacted]\"} from [phone]; "
      "link orvane://signin?[redacted] phone [phone]";
  EXPECT_EQ(redacted_both_ways(in), out);
  // The token rule runs before the key rule, so a key word after "bearer" is taken as the token.
  EXPECT_EQ(redacted_both_ways("Bearer token=abc"), "Bearer [token]abc");
  // redact() itself, by the interpreter until the rules are compiled, then by them.
  EXPECT_EQ(redact(in), out);
  prepare_redaction();
  prepare_redaction();
  EXPECT_EQ(redact(in), out);
}

TEST(RedactTest, BytesThatAreNotUtf8NeitherMatchNorStopTheRules) {
  EXPECT_EQ(redacted_both_ways("\xFF token=x \xC3 a@b.io"), "\xFF token=[redacted] \xC3 [email]");
}

TEST(RedactTest, RuleThatCannotRunNeverLetsTheTextThrough) {
  for (const bool jit : {true, false}) {
    const Redactor runaway({{"x", "y"}, {"^(a|aa)+$", "[gone]"}}, jit);
    EXPECT_EQ(runaway.apply("xx"), "yy");
    EXPECT_EQ(runaway.apply(std::string(60, 'a') + "!"), kRedactionFailed) << "jit " << jit;
  }

  const Redactor broken({{"secret", "[s]"}, {"(unclosed", "[x]"}});
  EXPECT_EQ(broken.apply("public"), kRedactionFailed);
}

// Hands out its time and moves on by one second at every reading.
class SteppingClock final : public platform::Clock {
 public:
  explicit SteppingClock(SystemTime start) : next_(start) {}
  SystemTime now_utc() const override {
    std::lock_guard lk(mu_);
    const SystemTime t = next_;
    next_ += seconds(1);
    return t;
  }
  steady_clock::time_point now_steady() const override { return {}; }

 private:
  mutable std::mutex mu_;
  mutable SystemTime next_;
};

TEST(LogWriterTest, WritesNothingBeforeInit) {
  TempDir tmp;
  LogWriter writer;
  writer.write("info", "core", "too early");
  EXPECT_TRUE(names_in(tmp.path()).empty());
  auto clock = std::make_shared<FakeClock>(utc("2024-05-06T07:08:09Z"));
  writer.init(tmp / "logs", clock);
  writer.write("info", "core", "in time");
  EXPECT_EQ(slurp(tmp / "logs/launcher-2024-05-06.log"), "2024-05-06T07:08:09Z [info] core: in time\n");
}

TEST(LogWriterTest, LineAtTheLastSecondOfTheDayGoesToThatUtcDate) {
  TempDir tmp;
  LogWriter writer;
  // Each reading of this clock is one second later: a second reading for the file name
  // would land in the next day's file.
  writer.init(tmp.path(), std::make_shared<SteppingClock>(utc("2024-03-01T23:59:58Z")));
  // Far east of UTC the local date is already the next day.
  auto child = [&] {
    ::setenv("TZ", "XXX-14", 1);
    ::tzset();
    writer.write("warn", "core", "line\r\nbreaks\nflattened");
    std::exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"launcher-2024-03-01.log"});
  EXPECT_EQ(slurp(tmp / "launcher-2024-03-01.log"), "2024-03-01T23:59:59Z [warn] core: line  breaks flattened\n");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "launcher-2024-03-01.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LogWriterTest, FolderRemovedWhileRunningIsMadeAgain) {
  TempDir tmp;
  LogWriter writer;
  writer.init(tmp / "data/logs", std::make_shared<FakeClock>(utc("2024-05-06T07:08:09Z")));
  writer.write("info", "core", "first");
  // The whole data folder goes, as when someone deletes it by hand.
  fs::remove_all(tmp / "data");
  writer.write("info", "core", "second");
  EXPECT_EQ(slurp(tmp / "data/logs/launcher-2024-05-06.log"), "2024-05-06T07:08:09Z [info] core: second\n");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "data/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A file where the folder should be is left alone; the line is lost, nothing else.
  fs::remove_all(tmp / "data/logs");
  std::ofstream(tmp / "data/logs") << "not a folder";
  writer.write("info", "core", "third");
  EXPECT_EQ(slurp(tmp / "data/logs"), "not a folder");
}

TEST(LogWriterTest, LongMessagesAreCutAtACharacterBoundaryBeforeRedaction) {
  TempDir tmp;
  LogWriter writer;
  writer.init(tmp.path(), std::make_shared<FakeClock>(utc("2024-01-01T00:00:00Z")));
  // A two-byte character straddles the limit; a secret sits beyond it.
  std::string message = "token=x " + std::string(kMaxLogMessageBytes - 9, 'a') + "\xC3\xA9" + " token=y";
  writer.write("info", "core", message);
  const std::string line = slurp(tmp / "launcher-2024-01-01.log");
  const std::string prefix = "2024-01-01T00:00:00Z [info] core: token=[redacted] ";
  ASSERT_TRUE(line.starts_with(prefix));
  EXPECT_TRUE(line.ends_with("a\xE2\x80\xA6[cut]\n"));
  EXPECT_EQ(line.find("\xC3\xA9"), std::string::npos);
  EXPECT_TRUE(is_valid_utf8(line));
  EXPECT_LE(line.size(), prefix.size() + kMaxLogMessageBytes + 16);
}

TEST(LogWriterTest, ControlCharactersAreWrittenAsEscapes) {
  TempDir tmp;
  LogWriter writer;
  writer.init(tmp.path(), std::make_shared<FakeClock>(utc("2024-01-01T00:00:00Z")));
  writer.write("info", "core",
               "red \x1B[31mtext\x1B[0m\b\tbell\a \xC2\x9B"
               "2J del\x7F nul" +
                   std::string(1, '\0') + "\r\n!");
  EXPECT_EQ(
      slurp(tmp / "launcher-2024-01-01.log"),
      "2024-01-01T00:00:00Z [info] core: red \\x1B[31mtext\\x1B[0m\\x08\tbell\\x07 \\u009B2J del\\x7F nul\\x00  !\n");
}

TEST(LogWriterTest, DayFileIsCutOnceAtItsLimit) {
  TempDir tmp;
  LogWriter writer;
  auto clock = std::make_shared<FakeClock>(utc("2024-01-01T00:00:00Z"));
  writer.init(tmp.path(), clock);
  const std::string body(60 * 1024, 'x');
  const std::size_t lines_that_fit = kMaxLogFileBytes / (body.size() + 35);
  for (std::size_t i = 0; i < lines_that_fit + 20; ++i) writer.write("info", "ipc", body);
  writer.write("info", "ipc", "short line after the cut");
  // A second writer (the next start on the same day) keeps to the cut as well.
  LogWriter again;
  again.init(tmp.path(), clock);
  again.write("info", "ipc", "next start");

  const std::string text = slurp(tmp / "launcher-2024-01-01.log");
  EXPECT_LE(text.size(), kMaxLogFileBytes + 200);
  EXPECT_TRUE(text.ends_with("2024-01-01T00:00:00Z [warn] core: " + std::string(kLogCutLineEnd)));
  EXPECT_EQ(text.find(kLogCutLineEnd), text.size() - kLogCutLineEnd.size());
  EXPECT_EQ(text.find("short line"), std::string::npos);
  EXPECT_EQ(text.find("next start"), std::string::npos);

  // The next day starts a file of its own.
  clock->set_utc(utc("2024-01-02T00:00:00Z"));
  writer.write("info", "ipc", "new day");
  EXPECT_EQ(slurp(tmp / "launcher-2024-01-02.log"), "2024-01-02T00:00:00Z [info] ipc: new day\n");
}

TEST(LogWriterTest, NoLineGoesToAPipeOrThroughALinkInPlaceOfTheDayFile) {
  TempDir tmp;
  TempDir elsewhere;
  ASSERT_EQ(::mkfifo((tmp / "launcher-2024-01-01.log").c_str(), 0600), 0);
  fs::create_symlink(elsewhere / "target.log", tmp / "launcher-2024-01-02.log");
  LogWriter writer;
  auto clock = std::make_shared<FakeClock>(utc("2024-01-01T00:00:00Z"));
  writer.init(tmp.path(), clock);
  writer.write("info", "core", "must not block on the pipe");
  clock->set_utc(utc("2024-01-02T00:00:00Z"));
  writer.write("info", "core", "must not follow the link");
  EXPECT_TRUE(names_in(elsewhere.path()).empty());
}

TEST(LogWriterTest, InitDeletesOnlyOldFilesDirectlyInTheFolder) {
  TempDir tmp;
  const SystemTime now = utc("2024-06-30T12:00:00Z");
  auto age = [&](const fs::path& p, hours h, bool is_link = false) {
    const auto t = duration_cast<nanoseconds>((now - h).time_since_epoch()).count();
    const timespec ts{static_cast<time_t>(t / 1'000'000'000), static_cast<long>(t % 1'000'000'000)};
    const timespec times[2] = {ts, ts};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, is_link ? AT_SYMLINK_NOFOLLOW : 0), 0) << p;
  };
  const fs::path dir = tmp / "logs";
  fs::create_directories(dir / "sub");
  // Only the writer's own names go; other files in the folder are someone else's.
  const char* old_names[] = {"launcher-2024-06-15.log",  "notes.txt",
                             "launcher-2024-06-1.log",   "launcher-2024-06-15.log.bak",
                             "xlauncher-2024-06-15.log", "sub/old.log"};
  for (const char* name : old_names) {
    std::ofstream(dir / name) << "x";
    age(dir / name, hours(15 * 24));
  }
  std::ofstream(dir / "launcher-2024-06-17.log") << "x";
  age(dir / "launcher-2024-06-17.log", hours(13 * 24));
  fs::create_symlink(dir / "notes.txt", dir / "launcher-2024-06-01.log");
  age(dir / "sub/old.log", hours(30 * 24));
  age(dir / "sub", hours(30 * 24));
  age(dir / "launcher-2024-06-01.log", hours(30 * 24), true);

  LogWriter writer;
  writer.init(dir, std::make_shared<FakeClock>(now));
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"notes.txt", "launcher-2024-06-1.log", "launcher-2024-06-15.log.bak",
                                                  "xlauncher-2024-06-15.log", "launcher-2024-06-17.log",
                                                  "launcher-2024-06-01.log", "sub"}));
  EXPECT_TRUE(fs::exists(dir / "sub/old.log"));

  // A log folder that is a link to another folder is not cleaned at all.
  TempDir other;
  std::ofstream(other / "launcher-2024-01-01.log") << "x";
  age(other / "launcher-2024-01-01.log", hours(30 * 24));
  fs::create_symlink(other.path(), tmp / "linked-logs");
  writer.init(tmp / "linked-logs", std::make_shared<FakeClock>(now));
  EXPECT_TRUE(fs::exists(other / "launcher-2024-01-01.log"));
}

TEST(LogWriterTest, HolderThatThrowsPoisonsTheWriterForGood) {
  class FailingOnceClock final : public platform::Clock {
   public:
    SystemTime now_utc() const override {
      if (++calls_ == 2) throw std::runtime_error("clock broke");
      return SystemTime(hours(24 * 365));
    }
    steady_clock::time_point now_steady() const override { return {}; }

   private:
    mutable std::atomic<int> calls_{0};
  };
  TempDir tmp;
  LogWriter writer;
  writer.init(tmp.path(), std::make_shared<FailingOnceClock>());  // first reading: clean-up
  EXPECT_NO_THROW(writer.write("info", "core", "throws inside the lock"));
  writer.write("info", "core", "refused");
  writer.init(tmp / "other", std::make_shared<FakeClock>());
  writer.write("info", "core", "still refused");
  EXPECT_TRUE(names_in(tmp.path()) == std::set<std::string>{"other"});
  EXPECT_TRUE(names_in(tmp / "other").empty());
}

TEST(LogWriterTest, ConcurrentLinesStayWhole) {
  TempDir tmp;
  LogWriter writer;
  writer.init(tmp.path(), std::make_shared<FakeClock>(utc("2024-01-01T00:00:00Z")));
  constexpr int kThreads = 6, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string body(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) writer.write("debug", "jobs", body);
    });
  }
  for (auto& t : threads) t.join();
  std::istringstream lines(slurp(tmp / "launcher-2024-01-01.log"));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_EQ(line.size(), std::string("2024-01-01T00:00:00Z [debug] jobs: ").size() + 300) << line;
    EXPECT_EQ(line.find_first_not_of(line.back(), line.size() - 300), std::string::npos);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogWriterTest, InterfaceLinesKeepOnlyKnownLevels) {
  TempDir tmp;
  init_logging(tmp.path(), std::make_shared<FakeClock>(utc("2024-02-02T02:02:02Z")));
  EXPECT_EQ(platform_log_write("Warn", "from the page"), nlohmann::json(nullptr));
  EXPECT_EQ(platform_log_write("error", "e-mail me@x.org"), nlohmann::json(nullptr));
  platform_log_write("", "empty level");
  EXPECT_EQ(slurp(tmp / "launcher-2024-02-02.log"),
            "2024-02-02T02:02:02Z [info] ui: from the page\n"
            "2024-02-02T02:02:02Z [error] ui: e-mail [email]\n"
            "2024-02-02T02:02:02Z [info] ui: empty level\n");
  init_logging({});  // leave the process-wide writer without a folder
}

}  // namespace
}  // namespace orvane
