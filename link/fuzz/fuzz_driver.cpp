// A stand-alone driver for the fuzz target (the compiler that builds the project has no
// coverage-guided fuzzing engine): it runs every file of the given corpus folders, then random
// inputs made by mutating corpus entries and by assembling frames and JSON fragments, until a
// number of runs or seconds is reached. An input that breaks a promise aborts the process; it is
// first written to "crash-<n>" in the current folder.
//
//   link_fuzz [--runs N] [--seconds S] [--seed X] CORPUS_DIR...
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Global because a signal handler receives nothing but the signal number.
std::string current;  // the input being run, written out when it aborts

void on_abort(int) {
  std::ofstream("crash-input", std::ios::binary) << current;
  std::fprintf(stderr, "the failing input is in crash-input (%zu bytes)\n", current.size());
  // With the default action back in place, the second abort ends the process instead of entering
  // this handler again.
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void run(const std::string& input) {
  // Stored before the call, because the target aborts without returning and the handler then needs
  // the bytes.
  current = input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// Puts the body's length in front as four bytes, lowest first, as FrameDecoder reads it: 300 bytes
// (0x12C) give 2C 01 00 00.
std::string frame(const std::string& body) {
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
                  static_cast<char>((n >> 24) & 0xFF)};
  return out + body;
}

// Makes the generated inputs from one random stream. Draws also index the corpus, so repeating a
// sequence takes the same seed and the same entries in the same order.
class Maker {
 public:
  Maker(std::uint64_t seed, std::vector<std::string> corpus) : rng_(seed), corpus_(std::move(corpus)) {}

  std::string next() {
    switch (pick(4)) {
      case 0:
        return mutate(from_corpus());
      case 1:
        // The target takes its chunk size from this first byte: 200 gives 1 + 200 % 64 = 9 bytes
        // per chunk. The frames start after it.
        return std::string(1, static_cast<char>(pick(256))) + frames();
      case 2:
        return json_like(pick(6));
      default:
        return mutate(std::string(1, static_cast<char>(pick(256))) + frames());
    }
  }

 private:
  // Uniform over 0 to n - 1. n must be at least 1, since 0 - 1 wraps to the largest size; callers
  // check for empty strings first.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string from_corpus() { return corpus_.empty() ? std::string() : corpus_[pick(corpus_.size())]; }

  // Applies 1 to 8 edits, each to the result of the one before, so the string may become empty
  // midway and grow again.
  std::string mutate(std::string s) {
    const std::size_t edits = 1 + pick(8);
    for (std::size_t i = 0; i < edits; ++i) {
      switch (pick(6)) {
        case 0:
          if (!s.empty()) s[pick(s.size())] = static_cast<char>(pick(256));
          break;
        case 1:
          s.insert(s.empty() ? 0 : pick(s.size() + 1), 1, static_cast<char>(pick(256)));
          break;
        case 2:
          // erase stops at the end of the string: position 8 of 10 with a count of 8 removes two
          // bytes.
          if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8));
          break;
        case 3: {  // splice a piece of another entry
          std::string other = from_corpus();
          if (!other.empty()) s.insert(s.empty() ? 0 : pick(s.size() + 1), other.substr(pick(other.size())));
          break;
        }
        case 4:
          s.insert(s.empty() ? 0 : pick(s.size() + 1), json_like(2));
          break;
        default:
          // The new size is below the old one, so at least one byte goes and possibly all of them.
          if (!s.empty()) s.resize(pick(s.size()));
          break;
      }
    }
    return s;
  }

  // Joins 1 to 5 frames; about a third of the bodies are mutated corpus entries, the others come
  // from request().
  std::string frames() {
    std::string out;
    const std::size_t n = 1 + pick(5);
    for (std::size_t i = 0; i < n; ++i) {
      std::string body = pick(3) == 0 ? mutate(from_corpus()) : request();
      if (pick(20) == 0) {  // a lying length
        // Drawn without regard to the body: 65537 to 66536 in a third of the cases, otherwise 0 to
        // 69999. Too short a length makes the decoder read the rest of the body as the next
        // header; too long a one makes it take in following frames or wait for more.
        std::uint32_t len = static_cast<std::uint32_t>(pick(3) == 0 ? 65537 + pick(1000) : pick(70000));
        out += std::string{static_cast<char>(len & 0xFF), static_cast<char>((len >> 8) & 0xFF),
                           static_cast<char>((len >> 16) & 0xFF), static_cast<char>(len >> 24)};
        out += body;
      } else {
        out += frame(body);
      }
    }
    return out;
  }

  // Builds the text by hand so that fields can be missing or of the wrong kind. "id" and "type"
  // are each left out one time in eight, "v" and "app" half the time. "payload" is always written
  // last, so the commas after the earlier fields stay valid.
  std::string request() {
    static const char* types[] = {"hello", "bye", "ping", "launcher.ping", "focus", "token.get", "report.crash", ""};
    std::string r = "{";
    if (pick(2)) r += "\"v\":" + json_like(0) + ",";
    if (pick(8)) r += "\"id\":\"" + std::to_string(pick(1000)) + "\",";
    if (pick(8)) r += std::string("\"type\":\"") + types[pick(8)] + "\",";
    if (pick(2)) r += "\"app\":" + (pick(4) ? std::string("\"kestro\"") : json_like(1)) + ",";
    r += "\"payload\":" + json_like(1 + pick(4)) + "}";
    // One time in ten the positional array form replaces the object: version, id, type, as in
    // [0,"x","ping"].
    return pick(10) == 0 ? "[" + json_like(0) + ",\"x\",\"ping\"]" : r;
  }

  // `depth` bounds the recursion: each nested call gets one less, and 0 always yields an atom. The
  // atoms include edge cases such as 4294967296, one above the 32-bit range of "v", a lone
  // surrogate and a byte that is not UTF-8.
  std::string json_like(std::size_t depth) {
    static const char* atoms[] = {"0",    "-1",      "1.5",   "4294967296",  "1e309",       "true",
                                  "null", "\"\"",    "\"é\"", "\"\\u0000\"", "\"\\ud800\"", "18446744073709551616",
                                  "-0",   "\"\xff\""};
    if (depth == 0 || pick(3) == 0) return atoms[pick(sizeof(atoms) / sizeof(*atoms))];
    // Between 120 and 139 brackets on each side, on both sides of the decoder's nesting limit of
    // 128. The two counts are drawn separately, so they usually differ and the text is then not
    // valid JSON.
    if (pick(10) == 0) return std::string(120 + pick(20), '[') + "1" + std::string(120 + pick(20), ']');
    const std::size_t n = pick(4);
    std::string out;
    if (pick(2)) {
      out = "[";
      for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + json_like(depth - 1);
      return out + "]";
    }
    out = "{";
    for (std::size_t i = 0; i < n; ++i) {
      // Few distinct keys, "id" two times in three and otherwise k0 to k2, so that repeated keys,
      // which the request reader refuses, come up often.
      out += (i ? ",\"" : "\"") + std::string(pick(3) ? "id" : "k" + std::to_string(pick(3))) +
             "\":" + json_like(depth - 1);
    }
    return out + "}";
  }

  std::mt19937_64 rng_;
  std::vector<std::string> corpus_;
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t runs = 10000;
  double seconds = 0;
  std::uint64_t seed = std::random_device{}();
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::strtod(argv[++i], nullptr);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      // The iteration order is unspecified and Maker picks entries by index, so a seed may give
      // other inputs where the folder lists differently.
      for (const auto& e : std::filesystem::directory_iterator(arg)) {
        std::ifstream in(e.path(), std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
  }
  // Installed before the corpus runs, so a failing corpus entry is written out too.
  std::signal(SIGABRT, on_abort);
  for (const auto& input : corpus) run(input);
  Maker maker(seed, corpus);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t done = 0;
  for (;; ++done) {
    // A positive time limit replaces the run count. The clock is read between inputs, so a slow
    // input can overrun it.
    if (seconds > 0) {
      if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= seconds) break;
    } else if (done >= runs) {
      break;
    }
    run(maker.next());
  }
  std::printf("%zu corpus inputs and %llu generated inputs ran (seed %llu)\n", corpus.size(),
              static_cast<unsigned long long>(done), static_cast<unsigned long long>(seed));
  return 0;
}
