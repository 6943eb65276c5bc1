#include "platform/path_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/error_codes.h"

namespace orvane::platform {
namespace fs = std::filesystem;
namespace {

AppError refusal(const fs::path& path, std::string_view why) {
  return AppError::make(codes::kBadArgument, fmt::format("{} {}", path.string(), why));
}

// Owned by this user or root, and, unless `sticky_will_do` and the folder is sticky, not
// writable by group or others.
Status check_owner_and_mode(const fs::path& path, const struct stat& st, bool sticky_will_do) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return fail(refusal(path, fmt::format("belongs to another user (uid {})", st.st_uid)));
  }
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if (others_write && !(sticky_will_do && sticky)) {
    return fail(refusal(path, fmt::format("can be written by other users (mode {:04o})", st.st_mode & 07777)));
  }
  return {};
}

}  // namespace

Status check_private_folder(const fs::path& folder) {
  if (!folder.is_absolute()) return fail(refusal(folder, "is not an absolute path"));
  // Links in the existing part are resolved, so the folders checked are the ones really used.
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(folder, ec);
  if (ec) return fail(refusal(folder, "cannot be checked: " + os_error_text(ec)));

  bool first_existing = true;
  for (fs::path p = real;; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(refusal(p, "cannot be checked: " + os_error_text(errno)));
    } else {
      if (!S_ISDIR(st.st_mode)) return fail(refusal(p, "is not a folder"));
      // The folder itself must keep others out; above it, a sticky folder does that too.
      ORVANE_TRY(check_owner_and_mode(p, st, /*sticky_will_do=*/!(first_existing && p == real)));
      first_existing = false;
    }
    if (!p.has_relative_path()) break;
  }
  return {};
}

Status check_private_program(const fs::path& file) {
  if (!file.is_absolute()) return fail(refusal(file, "is not an absolute path"));
  std::error_code ec;
  const fs::path real = fs::canonical(file, ec);
  if (ec) return fail(refusal(file, "cannot be checked: " + os_error_text(ec)));
  // A link is only as safe as the folder it lies in: whoever can write there can point it elsewhere.
  if (real != file) ORVANE_TRY(check_private_folder(file.parent_path()));
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0) return fail(refusal(real, "cannot be checked: " + os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail(refusal(real, "is not a regular file"));
  ORVANE_TRY(check_owner_and_mode(real, st, false));
  return check_private_folder(real.parent_path());
}

}  // namespace orvane::platform
