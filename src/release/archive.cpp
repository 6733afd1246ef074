#include "release/archive.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "os/file_descriptor.h"
#include "os/files.h"

namespace release {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kNameKept = 64;
constexpr std::size_t kReadBlock = 64 * 1024;

// Group and other write bits: dropped from every file and directory, since
// root copies the unpacked tree into place and runs it.
constexpr mode_t kNoWriteFor = 022;

struct ReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using ArchiveReader = std::unique_ptr<struct archive, ReadDeleter>;
using DiskWriter = std::unique_ptr<struct archive, WriteDeleter>;

// A name from the archive as messages show it: control bytes as \xNN.
std::string printable(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string join_path(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

// A place in the tree below `top`; the archive's names are UTF-8.
fs::path below(const fs::path& top, const std::string& normal) {
  return top / fs::path(std::u8string(normal.begin(), normal.end()));
}

// Paths handed to libarchive in the system's own form: bytes on POSIX
// systems, UTF-16 on Windows (where bytes would be read in the code page,
// and a name outside ASCII would become another directory). Each system
// uses one of each pair.
[[maybe_unused]] void set_pathname(struct archive_entry* entry, const char* path) {
  archive_entry_set_pathname(entry, path);
}
[[maybe_unused]] void set_pathname(struct archive_entry* entry, const wchar_t* path) {
  archive_entry_copy_pathname_w(entry, path);
}
[[maybe_unused]] void set_hardlink(struct archive_entry* entry, const char* path) {
  archive_entry_set_hardlink(entry, path);
}
[[maybe_unused]] void set_hardlink(struct archive_entry* entry, const wchar_t* path) {
  archive_entry_copy_hardlink_w(entry, path);
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Characters Windows does not allow in a name (besides the separators).
bool forbidden_on_windows(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*';
}

// Whether Windows opens a device for the name part `part`: a device name
// with or without an extension, in any case, blanks before the extension
// ignored.
bool is_device_name(std::string_view part) {
  std::string_view base = part.substr(0, part.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (const std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equals_ignoring_case(base, device)) return true;
  }
  if (base.size() < 4 || !(equals_ignoring_case(base.substr(0, 3), "COM") ||
                           equals_ignoring_case(base.substr(0, 3), "LPT"))) {
    return false;
  }
  const std::string_view number = base.substr(3);
  // A digit, or a superscript one, two or three (UTF-8).
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xc2\xb9" ||
         number == "\xc2\xb2" || number == "\xc2\xb3";
}

// Whether `part` has the form of a short (8.3) name such as "PROGRA~1",
// which Windows may resolve to another entry's long name.
bool may_be_short_name(std::string_view part) {
  for (std::size_t tilde = part.find('~'); tilde != std::string_view::npos;
       tilde = part.find('~', tilde + 1)) {
    if (tilde + 1 < part.size() && part[tilde + 1] >= '0' && part[tilde + 1] <= '9') return true;
  }
  return false;
}

// Whether `text` is UTF-8 that Windows can make a name of: no overlong
// forms, surrogates or values beyond U+10FFFF.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t more = 0;
    char32_t c = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead >= 0xc2 && lead <= 0xdf) {
      more = 1;
      c = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      more = 2;
      c = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      more = 3;
      c = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i <= more) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      c = (c << 6) | (next & 0x3f);
    }
    if ((more == 2 && (c < 0x800 || (c >= 0xd800 && c <= 0xdfff))) ||
        (more == 3 && (c < 0x10000 || c > 0x10ffff))) {
      return false;
    }
    i += more + 1;
  }
  return true;
}

struct NameFault {
  NameProblem problem = NameProblem::kNone;
  std::string part;
};

// What makes the name or link target `text` unsafe under `rules`, judged on
// the whole text and on each of its parts but "." and "..".
NameFault name_fault(std::string_view text, NameRules rules) {
  if (text.find('\\') != std::string_view::npos) {
    return {NameProblem::kBackslash, std::string(text)};
  }
  if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
    return {NameProblem::kDriveLetter, std::string(text)};
  }
  if (rules == NameRules::kPosix) return {};
  if (!is_utf8(text)) return {NameProblem::kNotUtf8, std::string(text)};
  for (const std::string& part : split_path(text)) {
    if (part == "..") continue;
    if (part.find(':') != std::string::npos) return {NameProblem::kColon, part};
    for (const char c : part) {
      if (forbidden_on_windows(c)) return {NameProblem::kForbiddenCharacter, part};
    }
    if (part.back() == '.' || part.back() == ' ') return {NameProblem::kTrailingDotOrBlank, part};
    if (is_device_name(part)) return {NameProblem::kDeviceName, part};
    if (may_be_short_name(part)) return {NameProblem::kShortName, part};
  }
  return {};
}

// One unpacking run: the archive, the staging directory it goes to and what
// has been unpacked so far.
class Unpacker {
 public:
  Unpacker(int archive_fd, const fs::path& archive, fs::path staging, const UnpackLimits& limits)
      : archive_fd_(archive_fd),
        archive_(archive.string()),
        staging_(std::move(staging)),
        budget_(limits) {}

  void run() {
    ArchiveReader reader(archive_read_new());
    DiskWriter writer(archive_write_disk_new());
    if (!reader || !writer) throw ArchiveError("out of memory for libarchive");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_fd(reader.get(), archive_fd_, kReadBlock) != ARCHIVE_OK) {
      throw ArchiveError(
          fmt::format("cannot read the update archive {}: {}", archive_, error_text(reader.get())));
    }
    // Names become absolute below the staging directory, which has no
    // symbolic link on its path; absolute names in the archive are refused
    // before that (EntryRules), in place of ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    for (;;) {
      struct archive_entry* entry = nullptr;
      const int rc = archive_read_next_header(reader.get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) {
        throw ArchiveError(fmt::format("cannot read the update archive {}: {}", archive_,
                                       error_text(reader.get())));
      }
      unpack_entry(reader.get(), writer.get(), entry);
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
      throw ArchiveError(fmt::format("cannot finish unpacking the update archive {}: {}", archive_,
                                     error_text(writer.get())));
    }
  }

 private:
  static std::string error_text(struct archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? printable(text) : "unknown error";
  }

  [[noreturn]] void refuse(std::string_view name, std::string_view reason) const {
    throw ArchiveError(fmt::format("refusing the entry \"{}\" of the update archive {}: {}",
                                   printable(name), archive_, reason));
  }

  void unpack_entry(struct archive* reader, struct archive* writer, struct archive_entry* entry) {
    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) {
      throw ArchiveError(
          fmt::format("the update archive {} holds an entry without a readable name", archive_));
    }
    const std::string name = raw_name;
    const std::uint64_t declared =
        archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0
            ? static_cast<std::uint64_t>(archive_entry_size(entry))
            : 0;
    if (const UnpackBudget::Exceeded exceeded = budget_.add_entry(declared);
        exceeded != UnpackBudget::Exceeded::kNone) {
      refuse(name, budget_.reason(exceeded));
    }
    const char* link = archive_entry_hardlink(entry);
    const EntryRules::Type type =
        EntryRules::type_of(archive_entry_filetype(entry), link != nullptr);
    if (link == nullptr && type == EntryRules::Type::kSymlink) link = archive_entry_symlink(entry);
    const std::string_view target = link != nullptr ? link : "";
    const EntryRules::Verdict verdict = rules_.check(name, type, target);
    if (verdict.refusal != EntryRules::Refusal::kNone) refuse(name, reason(verdict, target));
    if (verdict.normal.empty()) {  // "." or "./": the top of the tree, which exists already
      archive_read_data_skip(reader);
      return;
    }
    const std::string& normal = verdict.normal;
    if (type == EntryRules::Type::kHardLink) {
      set_hardlink(entry, below(staging_, verdict.link_normal).c_str());
    }

    mode_t permissions = archive_entry_perm(entry) & 0777 & ~kNoWriteFor;
    if (type == EntryRules::Type::kDirectory) permissions |= 0700;
    make_parents(name, normal);
    if (type == EntryRules::Type::kFile) {
      write_file(reader, name, normal, permissions, declared);
      return;
    }
    archive_entry_set_perm(entry, permissions);
    set_pathname(entry, below(staging_, normal).c_str());
    // Anything but ARCHIVE_OK is a failure: libarchive reports some failed
    // writes as mere warnings.
    if (archive_write_header(writer, entry) != ARCHIVE_OK) fail(name, writer);
    if (archive_write_finish_entry(writer) != ARCHIVE_OK) fail(name, writer);
  }

  // The directories above `normal` that no entry made yet, each 0755 whatever
  // the umask (nobody else can reach the staging directory meanwhile). The
  // rules refused names through links, so each existing part is a directory
  // of this tree.
  void make_parents(std::string_view name, const std::string& normal) const {
    std::string leading;
    const std::vector<std::string> parts = split_path(normal);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (!leading.empty()) leading += '/';
      leading += parts[i];
      const fs::path dir = below(staging_, leading);
      try {
        // An earlier entry that is no directory (a file, a link) gives way to
        // one below it, as it would to a later entry at its place; a link is
        // removed, never followed.
        const fs::file_status there = fs::symlink_status(dir);
        if (fs::exists(there) && !fs::is_directory(there)) fs::remove(dir);
        if (fs::create_directory(dir)) fs::permissions(dir, static_cast<fs::perms>(0755));
      } catch (const fs::filesystem_error& e) {
        throw fs::filesystem_error(
            fmt::format("cannot make a directory for the entry \"{}\" of the update archive {}",
                        printable(name), archive_),
            dir, e.code());
      }
    }
  }

  // Writes a regular file whole, with exactly `permissions`, and flushes it
  // to the disk: every failed or short write (a full disk) fails the entry,
  // so that no file is left shorter than the archive has it, or padded.
  void write_file(struct archive* reader, std::string_view name, const std::string& normal,
                  mode_t permissions, std::uint64_t declared) {
    const fs::path path = below(staging_, normal);
    try {
      // An entry at the place of an earlier one replaces it (a link is
      // removed, never followed).
      const fs::file_status there = fs::symlink_status(path);
      if (fs::is_directory(there)) refuse(name, "a directory of that name came before it");
      if (fs::exists(there)) fs::remove(path);
      os::FileDescriptor out = os::create_exclusive(path, permissions, os::ModeRule::kExact);
      std::uint64_t written = 0;
      const auto write_zeros = [&](std::uint64_t up_to) {
        static const std::string kZeros(kReadBlock, '\0');
        while (written < up_to) {
          const std::size_t n =
              static_cast<std::size_t>(std::min<std::uint64_t>(kZeros.size(), up_to - written));
          os::write_all(out, std::string_view(kZeros.data(), n), path);
          written += n;
        }
      };
      for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int rc = archive_read_data_block(reader, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) fail(name, reader);
        // The budget counted the size the header gives; no more is written.
        if (offset < 0 || static_cast<std::uint64_t>(offset) > declared ||
            size > declared - static_cast<std::uint64_t>(offset)) {
          refuse(name, "it holds more bytes than its header gives");
        }
        if (static_cast<std::uint64_t>(offset) < written) {
          refuse(name, "its contents come out of order");
        }
        write_zeros(static_cast<std::uint64_t>(offset));  // a hole of a sparse file
        os::write_all(out, std::string_view(static_cast<const char*>(block), size), path);
        written += size;
      }
      write_zeros(declared);  // a sparse file that ends in a hole
      os::sync(out, path);
      os::close_checked(out, path);
    } catch (const fs::filesystem_error& e) {
      throw fs::filesystem_error(
          fmt::format("cannot unpack the entry \"{}\" of the update archive {}", printable(name),
                      archive_),
          path, e.code());
    }
  }

  // Why the client refuses an entry, as its messages say it.
  static std::string reason(const EntryRules::Verdict& verdict, std::string_view target) {
    using R = EntryRules::Refusal;
    const std::string shown = fmt::format("\"{}\"", printable(target));
    switch (verdict.refusal) {
      case R::kNone:
        break;
      case R::kEmptyName:
        return "its name is empty";
      case R::kAbsoluteName:
        return "its name is absolute";
      case R::kDotDotInName:
        return "its name holds \"..\"";
      case R::kUnsafeName:
        return "its name " + name_problem_text(verdict.name_problem, verdict.part);
      case R::kThroughSymlink:
        return fmt::format("its name leads through the symbolic link \"{}\"",
                           printable(verdict.link_normal));
      case R::kUnsafeLinkTarget:
        return "its link target " + name_problem_text(verdict.name_problem, verdict.part);
      case R::kHardLinkAbsolute:
        return "its hard link target is absolute";
      case R::kHardLinkDotDot:
        return "its hard link target holds \"..\"";
      case R::kHardLinkNotAnEarlierFile:
        return fmt::format("it is a hard link to \"{}\", which is not a file unpacked before",
                           printable(verdict.link_normal));
      case R::kSymlinkWithoutTarget:
        return "it is a symbolic link without a target";
      case R::kSymlinkAbsolute:
        return fmt::format("it is a symbolic link to the absolute path {}", shown);
      case R::kSymlinkDotDotAfterName:
        return fmt::format("it is a symbolic link to {}, with \"..\" after a name", shown);
      case R::kSymlinkOutside:
        return fmt::format("it is a symbolic link to {}, outside the unpacked tree", shown);
      case R::kFifo:
        return "it is a FIFO";
      case R::kCharDevice:
        return "it is a character device";
      case R::kBlockDevice:
        return "it is a block device";
      case R::kSocket:
        return "it is a socket";
      case R::kUnknownType:
        return "it is of an unknown type";
      case R::kInstallerName:
        return fmt::format("it would land on \"{}\", the installation's own working files",
                           printable(verdict.normal.substr(0, verdict.normal.find('/'))));
    }
    return "refused";
  }

  [[noreturn]] void fail(std::string_view name, struct archive* a) const {
    throw ArchiveError(fmt::format("cannot unpack the entry \"{}\" of the update archive {}: {}",
                                   printable(name), archive_, error_text(a)));
  }

  int archive_fd_;
  std::string archive_;
  fs::path staging_;
  EntryRules rules_;
  UnpackBudget budget_;
};

// A directory that is removed with its contents unless kept.
class StagingDirectory {
 public:
  explicit StagingDirectory(fs::path path) : path_(std::move(path)) {}
  ~StagingDirectory() {
    if (!kept_) {
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
  }
  StagingDirectory(const StagingDirectory&) = delete;
  StagingDirectory& operator=(const StagingDirectory&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

}  // namespace

EntryRules::Type EntryRules::type_of(unsigned int filetype, bool hard_link) {
  if (hard_link) return Type::kHardLink;
  switch (filetype & AE_IFMT) {
    case AE_IFREG:
      return Type::kFile;
    case AE_IFDIR:
      return Type::kDirectory;
    case AE_IFLNK:
      return Type::kSymlink;
    case AE_IFIFO:
      return Type::kFifo;
    case AE_IFCHR:
      return Type::kCharDevice;
    case AE_IFBLK:
      return Type::kBlockDevice;
    case AE_IFSOCK:
      return Type::kSocket;
    default:
      return Type::kOther;
  }
}

std::string name_problem_text(NameProblem problem, std::string_view part) {
  const std::string shown = printable(part);
  switch (problem) {
    case NameProblem::kNone:
      break;
    case NameProblem::kNotUtf8:
      return "is not valid UTF-8, as names on Windows must be";
    case NameProblem::kBackslash:
      return "holds \"\\\", a separator on Windows";
    case NameProblem::kDriveLetter:
      return fmt::format("starts with the drive letter \"{}\"", shown.substr(0, 2));
    case NameProblem::kColon:
      return fmt::format("holds \":\" in \"{}\", a drive or data stream on Windows", shown);
    case NameProblem::kForbiddenCharacter:
      return fmt::format("holds a character that Windows does not allow in names, in \"{}\"",
                         shown);
    case NameProblem::kTrailingDotOrBlank:
      return fmt::format("has the part \"{}\", whose trailing dot or blank Windows drops", shown);
    case NameProblem::kDeviceName:
      return fmt::format("has the part \"{}\", a device name on Windows", shown);
    case NameProblem::kShortName:
      return fmt::format(
          "has the part \"{}\", which Windows may read as another entry's short name", shown);
  }
  return "is refused";
}

std::string EntryRules::folded(std::string_view normal) const {
  std::string out(normal);
  if (names_ == NameRules::kWindows) {
    for (char& c : out) c = ascii_lower(c);
  }
  return out;
}

EntryRules::Verdict EntryRules::check(std::string_view name, Type type,
                                      std::string_view link_target) {
  Verdict verdict;
  const auto refused = [&](Refusal refusal) {
    verdict.refusal = refusal;
    return verdict;
  };
  const auto unsafe = [&](Refusal refusal, NameFault fault) {
    verdict.name_problem = fault.problem;
    verdict.part = std::move(fault.part);
    return refused(refusal);
  };
  if (name.empty()) return refused(Refusal::kEmptyName);
  if (name.front() == '/') return refused(Refusal::kAbsoluteName);
  if (NameFault fault = name_fault(name, names_); fault.problem != NameProblem::kNone) {
    return unsafe(Refusal::kUnsafeName, std::move(fault));
  }
  const std::vector<std::string> parts = split_path(name);
  for (const std::string& part : parts) {
    if (part == "..") return refused(Refusal::kDotDotInName);
  }
  verdict.normal = join_path(parts);
  if (parts.empty()) return verdict;  // the top of the tree
  for (const std::string_view reserved : kInstallerNames) {
    if (folded(parts.front()) == reserved) return refused(Refusal::kInstallerName);
  }
  // Nothing is unpacked through a link of the archive: where it points is
  // not where its name stands.
  std::string leading;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!leading.empty()) leading += '/';
    leading += parts[i];
    if (links_.contains(folded(leading))) {
      verdict.link_normal = leading;
      return refused(Refusal::kThroughSymlink);
    }
  }
  if (type == Type::kSymlink || type == Type::kHardLink) {
    if (NameFault fault = name_fault(link_target, names_); fault.problem != NameProblem::kNone) {
      return unsafe(Refusal::kUnsafeLinkTarget, std::move(fault));
    }
  }

  switch (type) {
    case Type::kFile:
    case Type::kDirectory:
      break;
    case Type::kHardLink: {
      if (!link_target.empty() && link_target.front() == '/') {
        return refused(Refusal::kHardLinkAbsolute);
      }
      const std::vector<std::string> link = split_path(link_target);
      for (const std::string& part : link) {
        if (part == "..") return refused(Refusal::kHardLinkDotDot);
      }
      verdict.link_normal = join_path(link);
      const auto seen = seen_.find(verdict.link_normal);
      if (seen == seen_.end() || seen->second != Type::kFile) {
        return refused(Refusal::kHardLinkNotAnEarlierFile);
      }
      break;
    }
    case Type::kSymlink: {
      // Leading ".." components may climb out of the link's own directory,
      // never above the top of the tree; after that only names. A ".."
      // after a name is refused: that name may itself be a link, and ".."
      // from where it points is not ".." from where it stands.
      if (link_target.empty()) return refused(Refusal::kSymlinkWithoutTarget);
      if (link_target.front() == '/') return refused(Refusal::kSymlinkAbsolute);
      std::size_t climbs = 0;
      bool descended = false;
      for (const std::string& part : split_path(link_target)) {
        if (part != "..") {
          descended = true;
        } else if (descended) {
          return refused(Refusal::kSymlinkDotDotAfterName);
        } else {
          ++climbs;
        }
      }
      if (climbs > parts.size() - 1) return refused(Refusal::kSymlinkOutside);
      break;
    }
    case Type::kFifo:
      return refused(Refusal::kFifo);
    case Type::kCharDevice:
      return refused(Refusal::kCharDevice);
    case Type::kBlockDevice:
      return refused(Refusal::kBlockDevice);
    case Type::kSocket:
      return refused(Refusal::kSocket);
    case Type::kOther:
      return refused(Refusal::kUnknownType);
  }
  seen_[verdict.normal] = type == Type::kHardLink ? Type::kFile : type;
  // An entry unpacked at a link's place replaces the link.
  if (type == Type::kSymlink) {
    links_.insert(folded(verdict.normal));
  } else {
    links_.erase(folded(verdict.normal));
  }
  return verdict;
}

UnpackBudget::Exceeded UnpackBudget::add_entry(std::uint64_t size) {
  if (exceeded_ != Exceeded::kNone) return exceeded_;
  ++entries_;
  if (entries_ > limits_.max_entries) {
    exceeded_ = Exceeded::kEntries;
  } else if (size > limits_.max_bytes - bytes_) {
    exceeded_ = Exceeded::kBytes;
  } else {
    bytes_ += size;
  }
  return exceeded_;
}

std::string UnpackBudget::reason(Exceeded exceeded) const {
  switch (exceeded) {
    case Exceeded::kNone:
      break;
    case Exceeded::kEntries:
      return fmt::format("the archive holds more than {} entries", limits_.max_entries);
    case Exceeded::kBytes:
      return fmt::format("the archive unpacks to more than {} bytes", limits_.max_bytes);
  }
  return {};
}

void unpack_tar_gz(const fs::path& archive, const fs::path& destination,
                   const UnpackLimits& limits) {
  os::FileDescriptor file;
  try {
    file = os::open_for_reading(archive, os::Links::kFollow);
  } catch (const fs::filesystem_error& e) {
    throw ArchiveError(
        fmt::format("cannot read the update archive {}: {}", archive.string(), e.code().message()));
  }
  unpack_tar_gz(file.get(), archive, destination, limits);
}

void unpack_tar_gz(int archive_fd, const fs::path& archive, const fs::path& destination,
                   const UnpackLimits& limits) {
  fs::path target = destination;
  if (!target.has_filename()) target = target.parent_path();
  const fs::file_status status = fs::symlink_status(target);
  if (fs::exists(status) && (!fs::is_directory(status) || !fs::is_empty(target))) {
    throw fs::filesystem_error("the destination of an unpacked archive must be new or empty",
                               target, std::make_error_code(std::errc::directory_not_empty));
  }
  // Without symbolic links on the staging directory's path, the check for
  // links on the way to each entry sees only what the archive made.
  const fs::path parent = fs::canonical(target.has_parent_path() ? target.parent_path() : ".");
  const fs::path final_path = parent / target.filename();
  fs::path staging_path;
  try {
    staging_path = os::make_private_directory(
        parent, fmt::format(".{}.unpack-", target.filename().string().substr(0, kNameKept)));
  } catch (const fs::filesystem_error& e) {
    throw fs::filesystem_error("cannot create a directory to unpack into", e.path1(), e.code());
  }
  StagingDirectory staging{staging_path};
  Unpacker(archive_fd, archive, staging.path(), limits).run();
  // It was made private; the top of an unpacked tree is as readable as
  // an ordinary directory.
  fs::permissions(staging.path(), static_cast<fs::perms>(0755));
  os::rename_directory(staging.path(), final_path);
  staging.keep();
}

void remove_path(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error) throw fs::filesystem_error("cannot remove", path, error);
}

}  // namespace release
