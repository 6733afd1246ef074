#include "os/atomic_file.h"

#include <random>
#include <string>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

namespace os {
namespace {

namespace fs = std::filesystem;

// File names are at most 255 bytes; the temporary name keeps some of the
// destination's name for whoever looks into the directory.
constexpr std::size_t kNameKept = 64;
constexpr int kNameAttempts = 100;

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Nothing with a destructor in a thread_local: the Windows build's
  // runtime runs it after freeing the thread's storage for it.
  static_assert(std::is_trivially_destructible_v<std::mt19937_64>);
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, sizeof kChars - 2);
  std::string suffix(8, '\0');
  for (char& c : suffix) c = kChars[pick(generator)];
  return suffix;
}

fs::path directory_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

}  // namespace

AtomicWriter::AtomicWriter(fs::path destination, AtomicFileMode mode)
    : destination_(std::move(destination)) {
  const fs::path directory = directory_of(destination_);
  const std::string name = destination_.filename().string().substr(0, kNameKept);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    fs::path candidate = directory / fmt::format(".{}.{}.tmp", name, random_suffix());
    try {
      file_ = create_exclusive(candidate, mode.mode, mode.rule);
    } catch (const fs::filesystem_error& e) {
      if (e.code() == std::errc::file_exists) continue;
      throw fs::filesystem_error("cannot create a temporary file", candidate, e.code());
    }
    temporary_ = std::move(candidate);
    return;
  }
  throw fs::filesystem_error("cannot find a free temporary name", directory / name,
                             std::make_error_code(std::errc::file_exists));
}

AtomicWriter::~AtomicWriter() {
  discard();
}

void AtomicWriter::discard() noexcept {
  file_ = FileDescriptor();
  if (!committed_ && !temporary_.empty()) {
    remove_file_quietly(temporary_);
    temporary_.clear();
  }
}

void AtomicWriter::write(std::string_view bytes) {
  if (committed_ || failed_) {
    throw AtomicWriterMisuse("write to a file that was committed or failed");
  }
  try {
    write_all(file_, bytes, temporary_);
  } catch (...) {
    failed_ = true;
    throw;
  }
}

void AtomicWriter::commit() {
  if (committed_ || failed_) {
    throw AtomicWriterMisuse("commit of a file that was committed or failed");
  }
  failed_ = true;  // until the rename is done
  sync(file_, temporary_);
  close_checked(file_, temporary_);
  replace_file(temporary_, destination_);
  committed_ = true;
  failed_ = false;
  temporary_.clear();
  sync_directory(directory_of(destination_));
}

void write_file_atomically(const fs::path& path, std::string_view bytes, AtomicFileMode mode) {
  AtomicWriter writer(path, mode);
  writer.write(bytes);
  writer.commit();
}

}  // namespace os
