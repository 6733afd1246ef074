#include "tools/morvane-repo/archive_check.h"

#include <memory>
#include <string>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "os/files.h"
#include "release/archive.h"
#include "tools/morvane-repo/files.h"

namespace morvane_repo {

namespace {

constexpr std::size_t kReadBlock = 64 * 1024;

// The update client's refusal of an entry, in the publisher's words.
std::string refusal_text(const release::EntryRules::Verdict& verdict, const std::string& name) {
  using R = release::EntryRules::Refusal;
  switch (verdict.refusal) {
    case R::kNone:
      break;
    case R::kEmptyName:
    case R::kAbsoluteName:
    case R::kDotDotInName:
      return "entry \"" + name + "\" does not stay inside the install tree";
    case R::kUnsafeName:
      return "entry \"" + name + "\" is refused by the update client: its name " +
             release::name_problem_text(verdict.name_problem, verdict.part);
    case R::kThroughSymlink:
      return "entry \"" + name + "\" lies behind the symbolic link \"" + verdict.link_normal +
             "\", which the update client refuses";
    case R::kUnsafeLinkTarget:
      return "link \"" + name + "\" is refused by the update client: its target " +
             release::name_problem_text(verdict.name_problem, verdict.part);
    case R::kHardLinkAbsolute:
    case R::kHardLinkDotDot:
      return "hard link \"" + name + "\" points outside the install tree";
    case R::kHardLinkNotAnEarlierFile:
      return "hard link \"" + name + "\" does not point to a file earlier in the archive";
    case R::kSymlinkWithoutTarget:
    case R::kSymlinkAbsolute:
    case R::kSymlinkOutside:
      return "symbolic link \"" + name + "\" points outside the install tree";
    case R::kSymlinkDotDotAfterName:
      return "symbolic link \"" + name +
             "\" has \"..\" after a name in its target, which the update client refuses";
    case R::kFifo:
    case R::kCharDevice:
    case R::kBlockDevice:
    case R::kSocket:
    case R::kUnknownType:
      return "entry \"" + name + "\" is neither a file, a directory nor a link";
    case R::kInstallerName:
      return "entry \"" + name + "\" would overwrite the installer's own working files";
  }
  return "entry \"" + name + "\" is refused by the update client";
}

}  // namespace

ArchiveSummary check_release_archive(const std::filesystem::path& path,
                                     std::string_view shown_name) {
  const std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                      &archive_read_free);
  if (!reader) throw PublishError("cannot set up the archive reader");
  archive* a = reader.get();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  const auto fail = [&](const std::string& what) -> PublishError {
    return PublishError(std::string(shown_name) + ": " + what);
  };
  const auto reader_error = [&](std::string_view what) {
    const char* detail = archive_error_string(a);
    std::string message(what);
    if (detail != nullptr) {
      message += ": ";
      message += detail;
    }
    return fail(message);
  };
  os::FileDescriptor file;
  try {
    file = os::open_for_reading(path, os::Links::kFollow);
  } catch (const std::filesystem::filesystem_error& e) {
    throw fail("cannot open: " + e.code().message());
  }
  if (archive_read_open_fd(a, file.get(), kReadBlock) != ARCHIVE_OK) {
    throw reader_error("not a gzip-compressed tar archive");
  }
  ArchiveSummary summary;
  // The update client's own rules for each entry, as on Windows: they refuse
  // all that the rules on Linux refuse, so what passes unpacks on either.
  release::EntryRules rules(release::NameRules::kWindows);
  // Its limits on entries and bytes, counted in the same order.
  release::UnpackBudget budget;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      throw reader_error(summary.entries == 0 ? "not a gzip-compressed tar archive"
                                              : "damaged archive");
    }
    if (summary.entries == 0 && archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
      throw fail("not gzip-compressed");
    }
    ++summary.entries;
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    const la_int64_t size = archive_entry_size_is_set(entry) != 0 ? archive_entry_size(entry) : 0;
    if (const auto exceeded = budget.add_entry(size > 0 ? static_cast<std::uint64_t>(size) : 0);
        exceeded != release::UnpackBudget::Exceeded::kNone) {
      throw fail("the update client stops unpacking at entry \"" + name +
                 "\": " + budget.reason(exceeded));
    }
    const char* link = archive_entry_hardlink(entry);
    const release::EntryRules::Type type =
        release::EntryRules::type_of(archive_entry_filetype(entry), link != nullptr);
    if (link == nullptr && type == release::EntryRules::Type::kSymlink) {
      link = archive_entry_symlink(entry);
    }
    const release::EntryRules::Verdict verdict =
        rules.check(name, type, link != nullptr ? link : "");
    if (verdict.refusal != release::EntryRules::Refusal::kNone)
      throw fail(refusal_text(verdict, name));
    const auto mode = archive_entry_perm(entry);
    if (type != release::EntryRules::Type::kSymlink && (mode & 022) != 0) {
      throw fail("entry \"" + name + "\" is writable by group or others (mode " +
                 fmt::format("{:04o}", mode) + ")");
    }
    // The bytes of a plain file at the top that the publisher reads.
    const auto read_small = [&](std::string_view file_name, std::size_t limit) {
      if (type != release::EntryRules::Type::kFile ||
          archive_entry_size(entry) > static_cast<la_int64_t>(limit)) {
        throw fail(fmt::format("{} is not a plain file of at most {} bytes", file_name, limit));
      }
      std::string bytes(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
      for (std::size_t got = 0; got < bytes.size();) {
        const la_ssize_t n = archive_read_data(a, bytes.data() + got, bytes.size() - got);
        if (n <= 0) throw reader_error("damaged archive");
        got += static_cast<std::size_t>(n);
      }
      return bytes;
    };
    if (verdict.normal == "root.json") {
      summary.root_json = read_small("root.json", kMaxShippedRootBytes);
    } else if (verdict.normal == release::kVersionFileName) {
      summary.version_file = read_small(release::kVersionFileName, kMaxVersionFileBytes);
    }
    if (archive_read_data_skip(a) != ARCHIVE_OK) throw reader_error("damaged archive");
  }
  if (summary.entries == 0) throw fail("the archive is empty");
  return summary;
}

}  // namespace morvane_repo
