// Unpacking an update archive. The input is the archive's bytes (a tar,
// gzip-compressed or not); it is unpacked into a fresh directory of a private
// scratch directory. ArchiveError is the expected failure for bytes that are
// no archive or hold a refused entry. Beyond not crashing, what is left is
// checked against the promises of release/archive.h:
//   - a refused or broken archive leaves nothing behind, not even the
//     destination or a temporary tree beside it;
//   - an accepted one leaves only the destination: no entry lands beside it;
//   - no symbolic link in the tree points to an absolute path or climbs above
//     the top of the tree;
//   - no file or directory keeps a set-user-ID, set-group-ID or sticky bit
//     or a write bit for group or others, and every directory stays writable
//     by its owner.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "release/archive.h"

namespace fuzz {
namespace {

namespace fs = std::filesystem;

// The scratch directory of this process, made once; libFuzzer runs inputs
// one after another on one thread.
const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "morvane-fuzz-archive-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(scratch(), ignored);
    });
    return fs::path(pattern);
  }();
  return dir;
}

// The number of entries directly in `dir`.
std::size_t count_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
  return n;
}

// Whether the link at `link` (inside `top`) stays inside `top`, judged on its
// text alone: relative, and never above the top while walking its parts.
bool link_stays_inside(const fs::path& top, const fs::path& link) {
  const fs::path target = fs::read_symlink(link);
  if (target.is_absolute()) return false;
  int depth = 0;
  for (const auto& part : link.parent_path().lexically_relative(top)) {
    if (part != ".") ++depth;
  }
  for (const auto& part : target) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

void check_tree(const fs::path& top) {
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    require(::lstat(it->path().c_str(), &st) == 0, "an unpacked entry vanished");
    if (S_ISLNK(st.st_mode)) {
      require(link_stays_inside(top, it->path()), "a symbolic link points out of the tree");
      continue;
    }
    require((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) == 0,
            "a set-user-ID, set-group-ID or sticky bit survived");
    require((st.st_mode & (S_IWGRP | S_IWOTH)) == 0, "a group or other write bit survived");
    require(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode),
            "an entry that is neither a file, a directory nor a link");
    if (S_ISDIR(st.st_mode)) {
      require((st.st_mode & S_IWUSR) != 0, "a directory is not writable by its owner");
    }
  }
}

}  // namespace

void one_input(std::string_view data) {
  const fs::path& dir = scratch();
  const fs::path input = dir / "input.tar.gz", output = dir / "out";
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    require(static_cast<bool>(out), "cannot write the input file");
  }
  bool unpacked = false;
  try {
    release::unpack_tar_gz(input, output);
    unpacked = true;
  } catch (const release::ArchiveError&) {
  }
  fs::remove(input);
  if (unpacked) {
    require(fs::is_directory(fs::symlink_status(output)), "the destination is no directory");
    require(count_in(dir) == 1, "something besides the destination was created");
    check_tree(output);
    release::remove_path(output);
  } else {
    require(count_in(dir) == 0, "a refused archive left something behind");
  }
}

}  // namespace fuzz
