#include "os/trusted_directory.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace os {
namespace {

namespace fs = std::filesystem;
using testsupport::mode_of;
using testsupport::TempDir;

// An account that owns nothing on the machine.
constexpr uid_t kStranger = 4242;

fs::path directory(const fs::path& path, unsigned mode) {
  fs::create_directories(path);
  fs::permissions(path, fs::perms(mode), fs::perm_options::replace);
  return path;
}

void give_away(const fs::path& path) {
  ASSERT_EQ(::lchown(path.c_str(), kStranger, static_cast<gid_t>(-1)), 0) << path;
}

// The error of checking `dir`, "" when it is trusted.
std::string refusal(const fs::path& dir) {
  try {
    check_trusted_directory(dir);
  } catch (const UntrustedDirectoryError& e) {
    EXPECT_EQ(e.directory(), dir);
    return e.what();
  }
  return "";
}

TEST(TrustedDirectory, OnlyRootAndTheProgramsUserMayChangeItOrWhatLeadsToIt) {
  const testsupport::Umask mask(022);
  // Below a fresh directory of root's (when run as root) in /tmp, which
  // others may write but, with its sticky bit, not rename anything in.
  struct Case {
    const char* name;
    // Makes the tree below `base`; gives the directory to check.
    std::function<fs::path(const fs::path& base)> make;
    // The refusal after "<directory>: ", "" when trusted; "@" is `base`.
    std::string problem;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"fine tree",
       [](const fs::path& b) { return directory(b / "opt" / "Morvane" / "metadata", 0755); }, ""},
      {"group-writable directory",
       [](const fs::path& b) {
         directory(b / "opt", 0755);
         return directory(b / "opt" / "metadata", 0775);
       },
       "writable by its group (mode 0775)"},
      {"other-writable directory with the sticky bit",
       [](const fs::path& b) { return directory(b / "metadata", 01777); },
       "writable by others (mode 1777)"},
      {"other-writable parent",
       [](const fs::path& b) {
         directory(b / "opt", 0757);
         return directory(b / "opt" / "metadata", 0755);
       },
       "@/opt on its path is writable by others without the sticky bit (mode 0757)"},
      {"sticky parent of root's",
       [](const fs::path& b) {
         directory(b / "tmp", 01777);
         return directory(b / "tmp" / "metadata", 0755);
       },
       ""},
      {"directory of another user",
       [](const fs::path& b) {
         const fs::path dir = directory(b / "metadata", 0755);
         give_away(dir);
         return dir;
       },
       "owned by uid 4242, not by root", true},
      {"sticky parent of another user",
       [](const fs::path& b) {
         give_away(directory(b / "tmp", 01777));
         return directory(b / "tmp" / "metadata", 0755);
       },
       "@/tmp on its path is owned by uid 4242, not by root", true},
      {"link to a writable place",
       [](const fs::path& b) {
         directory(b / "open", 0777);
         fs::create_directory_symlink(b / "open", b / "metadata");
         return b / "metadata";
       },
       "it leads to @/open, which is writable by others (mode 0777)"},
      {"link below a writable place",
       [](const fs::path& b) {
         directory(b / "open", 0777);
         directory(b / "safe", 0755);
         fs::create_directory_symlink(b / "safe", b / "open" / "link");
         return b / "open" / "link";
       },
       "@/open on its path is writable by others without the sticky bit (mode 0777)"},
      {"relative link of root's in a sticky directory",
       [](const fs::path& b) {
         directory(b / "safe" / "metadata", 0755);
         directory(b / "tmp", 01777);
         fs::create_directory_symlink("../safe", b / "tmp" / "link");
         return b / "tmp" / "link" / "metadata";
       },
       ""},
      {"link of another user in a sticky directory",
       [](const fs::path& b) {
         directory(b / "safe", 0755);
         directory(b / "tmp", 01777);
         fs::create_directory_symlink(b / "safe", b / "tmp" / "link");
         give_away(b / "tmp" / "link");
         return b / "tmp" / "link";
       },
       "a symbolic link owned by uid 4242, not by root, in a directory that others may write",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path checked = c.make(base);
    std::string expected;
    if (!c.problem.empty()) {
      expected = checked.string() + ": " + c.problem;
      for (std::size_t at; (at = expected.find('@')) != std::string::npos;) {
        expected.replace(at, 1, base.string());
      }
    }
    EXPECT_EQ(refusal(checked), expected);
  }
}

TEST(TrustedDirectory, CreatesWhatIsMissingOpenOnlyToItsOwnerAndChecksWhatIsThere) {
  TempDir dir;
  const testsupport::Umask no_mask(0);
  const fs::path metadata = dir.path() / "Morvane" / "update_cache" / "metadata";
  create_trusted_directory(metadata);
  for (const fs::path& made : {dir.path() / "Morvane", metadata.parent_path(), metadata}) {
    EXPECT_EQ(mode_of(made), 0755u) << made;
  }
  create_trusted_directory(metadata);  // there already: no error

  // What is there already is left as it is, and refused.
  const fs::path open = directory(dir.path() / "open", 0777);
  try {
    create_trusted_directory(open / "metadata");
    ADD_FAILURE() << "no error";
  } catch (const UntrustedDirectoryError& e) {
    EXPECT_EQ(std::string(e.what()), (open / "metadata").string() + ": " + open.string() +
                                         " on its path is writable by others without the sticky "
                                         "bit (mode 0777)");
  }
  EXPECT_EQ(mode_of(open), 0777u);

  // A file in the way, and a check of what is not there, fail as the file
  // system does.
  testsupport::write_file(dir.path() / "file", "");
  for (const fs::path& bad : {dir.path() / "file" / "metadata", dir.path() / "missing"}) {
    SCOPED_TRACE(bad);
    try {
      if (bad.filename() == "missing") {
        check_trusted_directory(bad);
      } else {
        create_trusted_directory(bad);
      }
      ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
      EXPECT_TRUE(e.code() == std::errc::not_a_directory ||
                  e.code() == std::errc::no_such_file_or_directory)
          << e.what();
    }
  }
}

fs::path file(const fs::path& path, unsigned mode) {
  testsupport::write_file(path, "x");
  fs::permissions(path, fs::perms(mode), fs::perm_options::replace);
  return path;
}

// What runs or is read as root: the engine beside the working directory and
// the configuration above it, the way the package links them.
TEST(TrustedFile, OnlyRootAndTheProgramsUserMayChangeItOrWhatLeadsToIt) {
  const testsupport::Umask mask(022);
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& base)> make;
    std::string problem;  // as in the directory test
    bool needs_root = false;
  };
  const Case cases[] = {
      {"file of root's", [](const fs::path& b) { return file(b / "config.json", 0600); }, ""},
      {"group-writable file", [](const fs::path& b) { return file(b / "config.json", 0620); },
       "writable by its group (mode 0620)"},
      {"other-writable engine", [](const fs::path& b) { return file(b / "engine", 0757); },
       "writable by others (mode 0757)"},
      {"file of another user",
       [](const fs::path& b) {
         const fs::path f = file(b / "morvane_linux_64", 0755);
         give_away(f);
         return f;
       },
       "owned by uid 4242, not by root", true},
      {"file in a writable directory",
       [](const fs::path& b) {
         directory(b / "work", 0777);
         return file(b / "work" / "morvane_linux_64", 0755);
       },
       "@/work on its path is writable by others without the sticky bit (mode 0777)"},
      {"link to a file in a directory of another user",
       [](const fs::path& b) {
         give_away(directory(b / "opt", 0755));
         file(b / "opt" / "engine", 0755);
         directory(b / "work", 0755);
         fs::create_symlink(b / "opt" / "engine", b / "work" / "morvane_linux_64");
         return b / "work" / "morvane_linux_64";
       },
       "@/opt on its path is owned by uid 4242, not by root", true},
      {"link to a writable file",
       [](const fs::path& b) {
         file(b / "etc-config.json", 0666);
         fs::create_symlink(b / "etc-config.json", b / "config.json");
         return b / "config.json";
       },
       "it leads to @/etc-config.json, which is writable by others (mode 0666)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path checked = c.make(base);
    std::string expected;
    if (!c.problem.empty()) {
      expected = checked.string() + ": " + c.problem;
      for (std::size_t at; (at = expected.find('@')) != std::string::npos;) {
        expected.replace(at, 1, base.string());
      }
    }
    std::string got;
    try {
      check_trusted_file(checked);
    } catch (const UntrustedDirectoryError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, expected);
  }
  // A missing file fails as the file system does.
  TempDir dir;
  EXPECT_THROW(check_trusted_file(dir.path() / "missing"), fs::filesystem_error);
}

}  // namespace
}  // namespace os
