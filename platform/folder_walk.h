// A walk over the entries below a folder that never follows symbolic links; blocks on the file
// system, any thread.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>

namespace orvane::platform {

// Calls `visit` with the path and the link-not-followed status of every entry below `top`
// (not `top` itself), depth first. For a folder, `visit` answers whether to walk into it.
// Entries and folders that cannot be read (or vanish meanwhile) are passed over.
void walk_folder_tree(const std::filesystem::path& top,
                      const std::function<bool(const std::filesystem::path&, const struct stat&)>& visit);

}  // namespace orvane::platform
