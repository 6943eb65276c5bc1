/*
 * Reads facts about the running process and its user from procfs and the system's user database,
 * reporting failure as an empty result.
 */
#include "platform/this_process.h"

#include <pwd.h>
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
    // "a\0\0b\0" yields "a", "" and "b": empty arguments survive, and the final terminator adds
    // none.
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

unsigned current_uid() { return static_cast<unsigned>(::getuid()); }

unsigned effective_uid() { return static_cast<unsigned>(::geteuid()); }

std::optional<std::string> home_of_user(unsigned uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown uid returns 0 with a null `found`, so both are checked. The strings point into
  // `buffer`, hence the copy returned.
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace orvane::platform
