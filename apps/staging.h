// Bundle staging and the folder swap: the error record of staging, the paths of the stage and the
// old folder beside an install folder, the check whether a file already is a bundle file, the
// clean-up of a stage, and the two folder operations that replace or remove an install folder.
// Everything here is synchronous and blocks on the file system: callers run it on the runtime's
// blocking pool, and hold the install lock so that one swap or removal runs per target at a time.
// No walk, check or removal here follows a symbolic link.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "apps/bundles.h"
#include "core/dirs.h"
#include "core/error.h"
#include "platform/env.h"

namespace orvane {

// Failures of staging and swapping are `AppError`s with the codes "E-UPD-011" (the disk is full),
// "E-UPD-030" (any other file operation, or nothing to swap in), and, raised by the download of
// bundle files, "E-UPD-020" (a bad answer) and "E-UPD-021" (size or digest differ from the signed
// bundle).

// "<verb> <path>: <system text> (os error N)"; "E-UPD-011" when the number is ENOSPC or EDQUOT,
// else "E-UPD-030". Verbs in use: "create", "remove", "move aside", "swap in", "move back",
// "copy", "write", "rename", "list", "make executable".
AppError sync_io_error(std::string_view verb, const std::filesystem::path& path, const std::error_code& error);
// The same for an error that carries no system number: always "E-UPD-030".
AppError sync_io_error(std::string_view verb, const std::filesystem::path& path, std::string_view description);

// `root` with each "/"-separated part of a bundle path appended. Only for paths that passed
// is_safe_relative_path.
std::filesystem::path join_relative(const std::filesystem::path& root, std::string_view bundle_path);

// Two lower-case hexadecimal digits per byte, in order.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// The sibling of `target` named after its last component, ".", `suffix` ("stage" or "old"):
// /opt/orvane/notes gives /opt/orvane/notes.stage. Trailing separators are ignored, so the
// sibling never lands inside the target; a target without a last component ("/") gets
// "app.<suffix>" appended.
std::filesystem::path sibling_path(const std::filesystem::path& target, std::string_view suffix);

// True only when `path` is a regular file (a symbolic link is not followed and never matches)
// whose size and SHA-256 (64 lower-case hex, compared exactly) are those of `file`. Every failure
// gives false. Reads in 1 MiB blocks into the calling thread's one reused buffer; a file of the
// wrong size is not read at all.
bool file_matches(const std::filesystem::path& path, const BundleFile& file);

// Where a bundle file's bytes came from when it was staged from the disk.
enum class StagedFrom {
  stage,    // the stage already held it (an interrupted pass)
  install,  // copied from the install folder, where it was unchanged
  nowhere,  // neither has it: it must be downloaded (its folders in the stage exist)
};

// Stages bundle files from what is on disk, during one pass over a bundle; one thread at a time.
class DiskStager {
 public:
  DiskStager(std::filesystem::path stage, std::filesystem::path install);

  // Makes the file's folders in the stage (create_stage_parents; a folder made for the file
  // before in this pass is not checked again), keeps the stage's copy when file_matches, else
  // copies the install folder's copy when that one is exactly the file. The copy is made from
  // the bytes that were digested (one read of the source), keeps the source's permission bits,
  // and is removed again when those bytes turn out not to be the file. Errors: those of
  // create_stage_parents, "copy <stage file>: ...".
  Result<StagedFrom> stage_file(const BundleFile& file);

 private:
  std::filesystem::path stage_, install_;
  std::optional<std::string> ready_folder_;  // the bundle-path folder made last
};

// Makes `stage` a real folder: creates its missing parents, and replaces whatever else holds the
// name (a symbolic link, a file) with a new folder. An existing folder is kept with its content.
// Errors: "remove <path>: ..." or "create <path>: ...".
Status create_stage(const std::filesystem::path& stage);

// Creates the folders between `stage` and the file at `bundle_path` inside it, replacing any
// symbolic link or file that stands where a folder belongs, so that writing the file can never
// leave the stage. Errors: "remove <path>: ..." or "create <path>: ...".
Status create_stage_parents(const std::filesystem::path& stage, std::string_view bundle_path);

// Readies a completely staged bundle for the swap: removes from the stage every regular file that
// is not one of the bundle's files (compared exactly, as the file system does) and every entry
// that is neither a regular file nor a folder (symbolic links are removed, never followed);
// folders stay, even when empty. Then gives the program file (`exe`) its execute bits (bundle
// files carry no mode). Errors: "nothing is staged" when the stage is not a real folder, "list
// <folder>: ...", "remove <path>: ...", "make executable <path>: ...".
Status finish_stage(const std::filesystem::path& stage, const Bundle& bundle);

// The folders that an install folder may never be nor contain: the user's home folder (HOME),
// both data folders and every install root.
std::vector<std::filesystem::path> protected_folders(const DataDirs& dirs, const platform::Environment& env,
                                                     std::span<const std::filesystem::path> install_roots);

// Refuses ("E-UPD-030") a target that is empty or relative, is "/", or is one of
// `protected_folders` or an ancestor of one (compared as written and with links in the
// parents resolved).
Status check_install_target(const std::filesystem::path& target,
                            std::span<const std::filesystem::path> protected_folders);

// The file-system steps of the swap and the removal. The members do the real work; tests derive
// from it to make single steps fail. Each returns the error, or a cleared code on success.
class FolderSteps {
 public:
  virtual ~FolderSteps() = default;
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // Swaps two existing folders in one step. EINVAL, ENOSYS or EOPNOTSUPP: the file system cannot,
  // and the two-rename swap is used instead.
  virtual std::error_code exchange(const std::filesystem::path& a, const std::filesystem::path& b);
  // Removes the path and everything in it without following symbolic links; a missing path is
  // success.
  virtual std::error_code remove_tree(const std::filesystem::path& path);
  virtual std::error_code create_folders(const std::filesystem::path& path);
  // Flushes a folder's entries (after renames in it) to the disk.
  virtual std::error_code flush_folder(const std::filesystem::path& folder);
};

// The real steps.
FolderSteps& system_folder_steps();

// Puts the stage (`sibling_path(target, "stage")`) in place of `target`:
//   1. check_install_target; the stage must be a real folder ("nothing is staged" otherwise, and
//      nothing is touched) holding only regular files and folders;
//   2. a swap that was cut off earlier (target missing, old folder present) is repaired first:
//      the old folder is moved back to the target;
//   3. a leftover old folder is removed (only while the target exists);
//   4. the target's parent is created when missing;
//   5. without a target the stage is renamed into place; otherwise stage and target are exchanged
//      in one step, or, where the file system cannot, the target is moved aside to the old
//      folder and the stage renamed into place (when that fails, the old folder is moved back);
//   6. the previous folder is removed, ignoring failures; the parent is flushed after renames.
// At every moment the target holds either the whole previous or the whole new folder, or (when a
// step and its undo both failed) the previous folder waits under the old name for the next swap.
// Errors: "refusing ...", "nothing is staged", "the stage holds <path>, which is not a regular
// file or folder", "move back <target>: ...", "remove <old>: ...", "create <parent>: ...",
// "swap in <target>: ...", "move aside <target>: ...".
Status swap_in_stage(const std::filesystem::path& target, std::span<const std::filesystem::path> protected_folders,
                     FolderSteps& steps = system_folder_steps());

// Removes an install folder with its stage and old folder, in that order (a cut-off swap's old
// folder is first moved back to the target). Missing paths are skipped; the first failure ends
// the removal ("remove <path>: ..."). Refuses targets as check_install_target does.
Status remove_bundle_install(const std::filesystem::path& target,
                             std::span<const std::filesystem::path> protected_folders,
                             FolderSteps& steps = system_folder_steps());

}  // namespace orvane
