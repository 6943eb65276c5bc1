/*
 * Walks a folder tree with a stack instead of recursion and shows each entry to a callback, which
 * decides by its result whether a subfolder is entered. Entries and folders that cannot be read
 * are skipped without an error.
 */
#include "platform/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace orvane::platform {

void walk_folder_tree(const std::filesystem::path& top,
                      const std::function<bool(const std::filesystem::path&, const struct stat&)>& visit) {
  std::vector<std::filesystem::path> stack{top};
  while (!stack.empty()) {
    const std::filesystem::path dir = std::move(stack.back());
    stack.pop_back();
    // O_NOFOLLOW refuses a folder swapped for a link since it was seen.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) continue;
    DIR* d = ::fdopendir(dfd);
    if (!d) {
      ::close(dfd);
      continue;
    }
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::filesystem::path entry = dir / e->d_name;
      // Links are not followed, so they never count as folders.
      if (visit(entry, st) && S_ISDIR(st.st_mode)) stack.push_back(std::move(entry));
    }
    ::closedir(d);
  }
}

}  // namespace orvane::platform
