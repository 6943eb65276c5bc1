/*
 * Checks ensure_private_data_folder against real folders below a temporary one. The first test
 * runs a table of cases: each lambda prepares a path, the function is called on it, and the result
 * must be either an empty folder with mode 0700 or an exact error text. The second test forks a
 * child that gives up root and reports the outcome over a pipe. Both hand folders to another uid,
 * so they need root.
 */
#include "platform/data_folder.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

class Scratch {
 public:
  // mkdtemp fills in the XXXXXX in place and returns the same buffer, so it needs a writable
  // string; path_ copies the result before tmpl goes.
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "orvane-data-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Follows links, so for c-link it gives the mode of c. A path that cannot be read gives 0, which
// never equals the expected 0700.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Another user's uid; the tests run as root, which may hand files to it.
constexpr uid_t kNobody = 65534;

TEST(DataFolder, MadePrivateWhateverTheUmaskAndRefusedWhenForeign) {
  Scratch tmp;
  // With no umask a folder comes out with exactly the mode asked for, so 0700 has to come from the
  // function and not from a strict mask.
  const mode_t old_umask = ::umask(0);
  struct Case {
    const char* what;
    std::function<fs::path()> make;  // the folder to check, prepared
    std::string error;               // after "data folder <path>: "; empty: accepted
    unsigned mode;                   // the folder's mode afterwards, when accepted
  };
  const Case cases[] = {
      {"missing, with a missing parent", [&] { return tmp / "a/orvane"; }, "", 0700},
      {"readable by others",
       [&] {
         fs::create_directory(tmp / "b");
         ::chmod((tmp / "b").c_str(), 0755);
         return tmp / "b";
       },
       "", 0700},
      {"link to an own folder",
       [&] {
         fs::create_directory(tmp / "c");
         ::chmod((tmp / "c").c_str(), 0750);
         fs::create_directory_symlink(tmp / "c", tmp / "c-link");
         return tmp / "c-link";
       },
       "", 0700},
      {"writable by everyone",
       [&] {
         fs::create_directory(tmp / "d");
         ::chmod((tmp / "d").c_str(), 0777);
         return tmp / "d";
       },
       "is writable by other users", 0},
      {"writable by the group",
       [&] {
         fs::create_directory(tmp / "e");
         ::chmod((tmp / "e").c_str(), 0770);
         return tmp / "e";
       },
       "is writable by other users", 0},
      {"owned by another user",
       [&] {
         fs::create_directory(tmp / "f");
         (void)::chown((tmp / "f").c_str(), kNobody, kNobody);
         ::chmod((tmp / "f").c_str(), 0700);
         return tmp / "f";
       },
       "belongs to another user", 0},
      {"link to another user's folder",
       [&] {
         // With the umask at 0 this folder is created with mode 0777, so the expected text also
         // shows that a foreign owner is reported ahead of the write bits.
         fs::create_directory(tmp / "g");
         (void)::chown((tmp / "g").c_str(), kNobody, kNobody);
         fs::create_directory_symlink(tmp / "g", tmp / "g-link");
         return tmp / "g-link";
       },
       "is a link to a folder of another user", 0},
      {"a file in its place",
       [&] {
         std::ofstream(tmp / "h") << "x";
         return tmp / "h";
       },
       "is not a folder", 0},
  };
  for (const auto& c : cases) {
    const fs::path folder = c.make();
    auto ok = ensure_private_data_folder(folder);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << c.what << ": " << (ok ? "" : ok.error().message);
      EXPECT_EQ(mode_of(folder), c.mode) << c.what;
      // Nothing may stay behind in the folder, such as a file made to try writing.
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 0) << c.what;
    } else {
      ASSERT_FALSE(ok) << c.what;
      EXPECT_EQ(ok.error().code, "E-SYS-001") << c.what;
      EXPECT_EQ(ok.error().message, "data folder " + folder.string() + ": " + c.error) << c.what;
    }
  }
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);  // the parent made on the way
  ::umask(old_umask);
}

TEST(DataFolder, AFolderItsOwnerCannotWriteIsRefused) {
  // Root writes anywhere, so the check runs in a child that has become another user.
  Scratch tmp;
  ::chmod((tmp / "").c_str(), 0755);
  // mkdtemp makes the scratch folder 0700; it is widened above so that the child's uid can reach
  // this path.
  const fs::path folder = tmp / "read-only";
  fs::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  ::chmod(folder.c_str(), 0500);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so Scratch's destructor does not run there and delete the
  // folder under the parent.
  if (child == 0) {
    ::close(out[0]);
    // The group goes first: once the uid is no longer root, setgid would be refused.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    auto ok = ensure_private_data_folder(folder);
    const std::string said = ok ? "accepted" : ok.error().message;
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[512];
  // Reading ends at 0 bytes, which comes only when every write end is closed, hence the parent's
  // own close before it.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said, "data folder " + folder.string() + ": cannot be written: Permission denied (os error 13)");
}

}  // namespace
}  // namespace orvane::platform
