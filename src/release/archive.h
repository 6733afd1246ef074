#pragma once

// Unpacking of update archives (.tar.gz) and removal of unpacked trees.
//
// An archive is unpacked into a fresh directory and only ever inside it:
// entries with absolute names or ".." components, names that lead through a
// symbolic link of the archive, symbolic links whose target is absolute or
// leads out of the tree, hard links to anything but a regular file unpacked
// before, device nodes, FIFOs and sockets are refused, and so are names that
// Windows reads as another place or a device (NameRules) and names at the
// install directory's own working files (kInstallerNames).
// File modes are kept (executable bits; set-user-ID, set-group-ID and sticky
// bits are dropped, and so are group and other write bits; directories stay
// owner-writable); owners are not. An archive beyond UnpackLimits (entries,
// bytes of contents) is refused. The tree is built under a temporary name
// beside the destination and renamed into place when complete, so a refused
// or broken archive leaves nothing behind. Functions here are safe to call
// from several threads for different destinations.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace release {

// An update archive that cannot be unpacked: unreadable, or holding an entry
// that is refused. The message names the archive and the entry.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Which system's file names an archive's names and link targets must be
// safe for. Under both, a name or link target holding "\" or starting with
// a drive letter ("C:") is refused: a release archive never holds one, and
// on Windows it is a separator, an absolute path or a path on another drive.
// Windows also gives parts of a name meanings of its own, refused under
// kWindows: ":" (a drive or a data stream, as in "main.exe:evil"), the
// characters it does not allow in names (< > " | ? * and control
// characters), trailing dots and blanks (dropped, so "a." is "a"), device
// names with or without an extension (CON, PRN, AUX, NUL, CONIN$, CONOUT$,
// COM0 to COM9, LPT0 to LPT9) and parts like "PROGRA~1" that may be the
// short name of another entry; and names that are not UTF-8, which Windows
// cannot make a name of. kWindows refuses everything kPosix refuses.
enum class NameRules { kPosix, kWindows };

// The rules of the system this program runs on.
#ifdef _WIN32
inline constexpr NameRules kNativeNameRules = NameRules::kWindows;
#else
inline constexpr NameRules kNativeNameRules = NameRules::kPosix;
#endif

// What makes a name or link target unsafe under NameRules.
enum class NameProblem {
  kNone,
  kBackslash,
  kDriveLetter,
  kColon,
  kForbiddenCharacter,
  kTrailingDotOrBlank,
  kDeviceName,
  kShortName,
  kNotUtf8
};

// The problem in words, completing "its name ..." or "its link target ...":
// holds "\", a separator on Windows. `part` is the part of the name
// at fault (Verdict::part).
[[nodiscard]] std::string name_problem_text(NameProblem problem, std::string_view part);

// The entry rules of unpack_tar_gz, one entry at a time in archive order and
// without unpacking anything, so that a publisher can tell beforehand that
// the client will accept an archive. Pure; one instance per archive.
class EntryRules {
 public:
  enum class Type {
    kFile,
    kDirectory,
    kSymlink,
    kHardLink,
    kFifo,
    kCharDevice,
    kBlockDevice,
    kSocket,
    kOther
  };
  enum class Refusal {
    kNone,
    kEmptyName,
    kAbsoluteName,
    kDotDotInName,
    kUnsafeName,                // see `name_problem`
    kThroughSymlink,            // a part of the name is a symbolic link: `link_normal`
    kUnsafeLinkTarget,          // a symbolic or hard link's target; see `name_problem`
    kHardLinkAbsolute,          // the hard link's target is absolute
    kHardLinkDotDot,            // the hard link's target holds ".."
    kHardLinkNotAnEarlierFile,  // the target is no regular file seen before
    kSymlinkWithoutTarget,
    kSymlinkAbsolute,
    kSymlinkDotDotAfterName,  // "a/../b": "a" may itself be a link
    kSymlinkOutside,          // climbs above the top of the tree
    kFifo,
    kCharDevice,
    kBlockDevice,
    kSocket,
    kUnknownType,
    kInstallerName  // lands on the install directory's own working files
  };
  struct Verdict {
    Refusal refusal = Refusal::kNone;
    // The entry's place in the tree ("a/b", no "." or empty parts; "" for the
    // top); for a hard link also its target's place in `link_normal`.
    std::string normal;
    std::string link_normal;
    // For kUnsafeName and kUnsafeLinkTarget: what is wrong, and the part of
    // the name or target at fault (all of it for kBackslash, kDriveLetter
    // and kNotUtf8).
    NameProblem name_problem = NameProblem::kNone;
    std::string part;
  };

  explicit EntryRules(NameRules names = kNativeNameRules) : names_(names) {}

  // The type of an entry from its file type bits (S_IFMT of its mode, as
  // libarchive's archive_entry_filetype() gives them) and whether it is a
  // hard link.
  [[nodiscard]] static Type type_of(unsigned int filetype, bool hard_link);

  // Checks one entry; `link_target` is the symbolic or hard link's target.
  // An accepted entry is remembered, so that later hard links may name it.
  [[nodiscard]] Verdict check(std::string_view name, Type type, std::string_view link_target);

 private:
  // The place of an entry as the file system compares places: under
  // kWindows without regard to the case of ASCII letters.
  [[nodiscard]] std::string folded(std::string_view normal) const;

  NameRules names_;
  std::map<std::string, Type, std::less<>> seen_;  // accepted entries, by place
  std::set<std::string, std::less<>> links_;       // symbolic links now, by folded place
};

// Top-level names in the install directory that belong to the installed
// program's own working files, not to a release: the update cache (the
// trusted root, the downloads, the unpacked release) and the Linux update
// script. EntryRules refuses an entry at or below one of them (under
// kWindows in any case of ASCII letters), since the installer would copy
// it over them.
inline constexpr std::string_view kInstallerNames[] = {"update_cache", "update_and_restart.sh"};

// The file at the top of a Linux release that names the release: its version
// and a line end ("7.1\n"). Read, never run, by the Debian package's
// maintainer script to tell which release an install directory holds; the
// update script puts it in place after the program.
inline constexpr std::string_view kVersionFileName = "version";

// What one release archive may unpack to, far above any release: the bytes
// of its files' contents together, and its entries of any type (the top of
// the tree included). A small archive that would fill the disk or the
// directory is refused.
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{512} * 1024 * 1024;
inline constexpr std::uint64_t kMaxUnpackedEntries = 10000;

struct UnpackLimits {
  std::uint64_t max_bytes = kMaxUnpackedBytes;
  std::uint64_t max_entries = kMaxUnpackedEntries;
};

// Counts an archive's entries and the sizes their headers give against
// UnpackLimits, one entry at a time in archive order, so that the publisher
// refuses exactly the archives the client would stop unpacking. Pure; one
// instance per archive.
class UnpackBudget {
 public:
  enum class Exceeded { kNone, kEntries, kBytes };

  explicit UnpackBudget(UnpackLimits limits = {}) : limits_(limits) {}

  // Counts one more entry of `size` bytes of content (0 for what has none).
  // Once a limit is exceeded, every later call says so too.
  [[nodiscard]] Exceeded add_entry(std::uint64_t size);

  // Why an archive is refused, in words: "the archive holds more than 10000
  // entries", "the archive unpacks to more than 536870912 bytes". Empty for
  // kNone.
  [[nodiscard]] std::string reason(Exceeded exceeded) const;

 private:
  UnpackLimits limits_;
  std::uint64_t entries_ = 0;
  std::uint64_t bytes_ = 0;
  Exceeded exceeded_ = Exceeded::kNone;
};

// Unpacks the tar archive (gzip-compressed or not) at `archive` into
// `destination`, which must not exist or be an empty directory; its parent
// must exist. Throws ArchiveError for the archive's faults (including an
// archive beyond `limits`) and std::filesystem::filesystem_error when the
// destination is not fresh or the file system fails.
void unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& destination,
                   const UnpackLimits& limits = {});

// The same, reading the archive from the open file descriptor `archive_fd`
// from its current offset, so that what is unpacked is the very file that
// was verified through that descriptor. `archive` names it in messages. The
// descriptor stays open; its offset is left anywhere.
void unpack_tar_gz(int archive_fd, const std::filesystem::path& archive,
                   const std::filesystem::path& destination, const UnpackLimits& limits = {});

// Removes a file, a symbolic link (not what it points to) or a whole
// directory tree; nothing happens when `path` does not exist. Throws
// std::filesystem::filesystem_error when something cannot be removed.
void remove_path(const std::filesystem::path& path);

}  // namespace release
