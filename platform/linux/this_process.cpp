#include "platform/this_process.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace orvane::platform {

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return {};
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

unsigned current_uid() { return static_cast<unsigned>(::getuid()); }

}  // namespace orvane::platform
