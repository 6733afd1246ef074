#pragma once

// Files that appear complete or not at all. Content goes to a temporary file
// in the destination's own directory (so the rename stays on one file
// system), is flushed to disk, and is renamed over the destination; then the
// directory itself is flushed so the rename survives a crash. Until the
// rename, whatever was at the destination stays untouched; on any failure the
// temporary file is removed. The update client and the publisher both write
// their files through this.
//
// Failures of the file system throw std::filesystem::filesystem_error naming
// the file.

#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "os/file_descriptor.h"
#include "os/files.h"

namespace os {

// The mode the new file gets: `mode` less the umask by default, or exactly
// `mode` (a script that must be executable, a key only its owner may read).
struct AtomicFileMode {
  FileMode mode = 0644;
  ModeRule rule = ModeRule::kLessUmask;
};

// A writer used after commit() or after a failed write or commit.
class AtomicWriterMisuse : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A file being written under a temporary name beside `destination`, put in
// place by commit(). The writer owns the temporary file: destroyed without a
// successful commit(), it removes it. Not thread-safe; not copyable.
class AtomicWriter {
 public:
  // Creates the temporary file exclusively, with the mode as `mode` says.
  explicit AtomicWriter(std::filesystem::path destination, AtomicFileMode mode = {});
  ~AtomicWriter();
  AtomicWriter(const AtomicWriter&) = delete;
  AtomicWriter& operator=(const AtomicWriter&) = delete;

  // Appends `bytes`. Throws AtomicWriterMisuse after commit() or a failed
  // write.
  void write(std::string_view bytes);

  // Flushes the file, renames it to the destination and flushes the
  // directory. Throws AtomicWriterMisuse when called twice or after a failed
  // write. Only a failure to flush the directory is reported after the
  // rename, with the new file already in place.
  void commit();

  [[nodiscard]] const std::filesystem::path& destination() const { return destination_; }
  [[nodiscard]] const std::filesystem::path& temporary_path() const { return temporary_; }

 private:
  void discard() noexcept;

  std::filesystem::path destination_;
  std::filesystem::path temporary_;
  FileDescriptor file_;
  bool failed_ = false;
  bool committed_ = false;
};

// Replaces (or creates) `path` with exactly `bytes`, atomically.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           AtomicFileMode mode = {});

}  // namespace os
