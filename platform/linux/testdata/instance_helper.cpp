// Test program for the single-instance hand-off, run as a separate process by the tests.
//   instance_helper <socket> serve <count>   become the primary, print "primary", then print
//                                            <count> hand-offs (one line each: the arguments
//                                            hex-encoded, separated by blanks) and exit 0
//   instance_helper <socket> send <args...>  claim with {"/prog", args...}: exit 0 when handed
//                                            over, 3 when this became the primary, 1 on error
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/testdata/hex_line.h"
#include "platform/single_instance.h"

namespace {}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[2];
  auto instance = orvane::platform::unix_single_instance(argv[1]);

  if (mode == "send") {
    std::vector<std::string> args{"/prog"};
    for (int i = 3; i < argc; ++i) args.emplace_back(argv[i]);
    auto claim = instance->claim(args);
    if (!claim) {
      std::fprintf(stderr, "%s\n", claim.error().message.c_str());
      return 1;
    }
    return claim->handed_over ? 0 : 3;
  }

  if (mode == "serve" && argc == 4) {
    const int want = std::atoi(argv[3]);
    auto claim = instance->claim({"/prog"});
    if (!claim || !claim->primary) return 1;
    std::printf("primary\n");
    std::fflush(stdout);
    std::mutex mu;
    std::condition_variable cv;
    int got = 0;
    claim->primary->serve(
        [&](std::vector<std::string> args) {
          const std::string line = orvane::testing::hex_line(args);
          std::lock_guard lk(mu);
          std::printf("%s\n", line.c_str());
          std::fflush(stdout);
          ++got;
          cv.notify_all();
        },
        [](std::string problem) { std::fprintf(stderr, "problem: %s\n", problem.c_str()); });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return got >= want; });
    return 0;
  }
  return 2;
}
