#include "tuf/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "tuf/errors.h"

namespace tuf {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// File names on Linux are at most 255 bytes; the temporary name keeps some of
// the destination's name for whoever looks into the directory.
constexpr std::size_t kNameKept = 64;
constexpr int kNameAttempts = 100;

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, sizeof kChars - 2);
  std::string suffix(8, '\0');
  for (char& c : suffix) c = kChars[pick(generator)];
  return suffix;
}

void sync_directory(const fs::path& directory) {
  const FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw_errno("cannot open the directory to flush it", directory, errno);
  // Some file systems cannot flush a directory; the rename is done anyway.
  if (::fsync(dir.get()) != 0 && errno != EINVAL) {
    throw_errno("cannot flush the directory", directory, errno);
  }
}

}  // namespace

AtomicWriter::AtomicWriter(fs::path destination, mode_t mode)
    : destination_(std::move(destination)) {
  const fs::path directory =
      destination_.has_parent_path() ? destination_.parent_path() : fs::path(".");
  const std::string name = destination_.filename().string().substr(0, kNameKept);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    fs::path candidate = directory / fmt::format(".{}.{}.tmp", name, random_suffix());
    file_ =
        FileDescriptor(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (file_.get() >= 0) {
      temporary_ = std::move(candidate);
      return;
    }
    if (errno != EEXIST) throw_errno("cannot create a temporary file", candidate, errno);
  }
  throw_errno("cannot find a free temporary name", directory / name, EEXIST);
}

AtomicWriter::~AtomicWriter() {
  discard();
}

void AtomicWriter::discard() noexcept {
  file_ = FileDescriptor();
  if (!committed_ && !temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
}

void AtomicWriter::write(std::string_view bytes) {
  if (committed_ || failed_) throw UsageError("write to a file that was committed or failed");
  while (!bytes.empty()) {
    const ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      throw_errno("cannot write", temporary_, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void AtomicWriter::commit() {
  if (committed_ || failed_) throw UsageError("commit of a file that was committed or failed");
  failed_ = true;  // until the rename is done
  if (::fsync(file_.get()) != 0) throw_errno("cannot flush", temporary_, errno);
  if (::close(file_.release()) != 0) throw_errno("cannot close", temporary_, errno);
  if (::rename(temporary_.c_str(), destination_.c_str()) != 0) {
    throw fs::filesystem_error("cannot rename", temporary_, destination_,
                               std::error_code(errno, std::generic_category()));
  }
  committed_ = true;
  failed_ = false;
  temporary_.clear();
  sync_directory(destination_.has_parent_path() ? destination_.parent_path() : fs::path("."));
}

void write_file_atomically(const fs::path& path, std::string_view bytes, mode_t mode) {
  AtomicWriter writer(path, mode);
  writer.write(bytes);
  writer.commit();
}

}  // namespace tuf
