#pragma once

// Archives for the tests of unpack_tar_gz, written entry by entry as they
// are (no checks: the names are the tests' attacks).

#include <filesystem>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

namespace release::testing {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  unsigned int type = AE_IFREG;
  unsigned int perm = 0644;
  std::string content;   // regular files
  std::string link;      // symbolic link target
  std::string hardlink;  // hard link target
};

// Writes a gzip-compressed pax archive of `entries`, in order, as they are
// (no checks: the names are the test's attacks).
inline void write_tar_gz(const fs::path& path, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  ASSERT_EQ(archive_write_add_filter_gzip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.string().c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    archive_entry_set_uid(entry, 4242);
    archive_entry_set_gid(entry, 4242);
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    if (e.type == AE_IFCHR) {
      archive_entry_set_rdevmajor(entry, 1);
      archive_entry_set_rdevminor(entry, 3);
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name;
    if (!e.content.empty()) {
      ASSERT_EQ(archive_write_data(a, e.content.data(), e.content.size()),
                static_cast<la_ssize_t>(e.content.size()));
    }
    archive_entry_free(entry);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

inline Entry file(std::string name, std::string content, unsigned int perm = 0644) {
  return {std::move(name), AE_IFREG, perm, std::move(content), "", ""};
}
inline Entry directory(std::string name, unsigned int perm = 0755) {
  return {std::move(name), AE_IFDIR, perm, "", "", ""};
}
inline Entry symlink(std::string name, std::string target) {
  return {std::move(name), AE_IFLNK, 0777, "", std::move(target), ""};
}
inline Entry hardlink(std::string name, std::string target) {
  return {std::move(name), AE_IFREG, 0644, "", "", std::move(target)};
}

}  // namespace release::testing
