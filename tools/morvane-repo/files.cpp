#include "tools/morvane-repo/files.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/atomic_file.h"
#include "os/file_descriptor.h"
#include "os/files.h"
#include "tuf/digest.h"

namespace morvane_repo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;

[[noreturn]] void fail(const fs::path& path, std::string_view what, int error = errno) {
  std::string message = path.string();
  message += ": ";
  message += what;
  if (error != 0) {
    message += ": ";
    message += std::strerror(error);
  }
  throw PublishError(message);
}

using Fd = os::FileDescriptor;

// The failure of a file operation of the system layer, as the publisher
// reports it: the file, what went wrong and why.
[[noreturn]] void fail_with(const fs::filesystem_error& e) {
  constexpr std::string_view kPrefix = "filesystem error: ";
  std::string_view what = e.what();
  if (what.substr(0, kPrefix.size()) == kPrefix) what.remove_prefix(kPrefix.size());
  throw PublishError(e.path1().string() + ": " + std::string(what));
}

// Closes `fd` now, reporting the error that close() may carry for written
// data.
void close_or_fail(Fd& fd, const fs::path& path) {
  if (::close(fd.release()) != 0) fail(path, "cannot close");
}

// Removes a file on destruction unless released; keeps failed writes from
// leaving temporary files behind.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(path, "cannot write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sync_directory(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) fail(dir, "cannot open directory");
  if (::fsync(fd.get()) != 0) fail(dir, "cannot flush directory");
}

fs::path parent_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// Creates a new file, never replacing or following anything, with `mode`
// exactly (the umask does not apply).
Fd create_new(const fs::path& path, os::FileMode mode) {
  try {
    return os::create_exclusive(path, mode, os::ModeRule::kExact);
  } catch (const fs::filesystem_error& e) {
    fail(path, "cannot create", e.code().value());
  }
}

// Reads `in` to its end in blocks of kBlockSize, handing each to `consume`.
template <class Consume>
void read_blocks(const Fd& in, const fs::path& path, Consume&& consume) {
  std::vector<char> block(kBlockSize);
  for (;;) {
    const ssize_t n = ::read(in.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(path, "cannot read");
    }
    if (n == 0) return;
    consume(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
}

// SHA-256 and SHA-512 over a stream of blocks.
class Hashers {
 public:
  void update(std::string_view bytes) {
    sha256_.update(bytes);
    sha512_.update(bytes);
    length_ += bytes.size();
  }
  FileDigest finish() { return {length_, sha256_.finish_hex(), sha512_.finish_hex()}; }

 private:
  tuf::Digest sha256_{"sha256"};
  tuf::Digest sha512_{"sha512"};
  std::uint64_t length_ = 0;
};

// Stages a copy of `source` at `destination` (created, never replaced).
void copy_file(const fs::path& source, const fs::path& destination, Hashers* hashers) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) fail(source, "cannot open");
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) fail(source, "cannot read");
  if (!S_ISREG(st.st_mode)) fail(source, "is not a regular file", 0);
  Fd out = create_new(destination, 0644);
  RemoveOnExit cleanup(destination);
  read_blocks(in, source, [&](std::string_view bytes) {
    if (hashers != nullptr) hashers->update(bytes);
    write_all(out.get(), bytes, destination);
  });
  if (::fsync(out.get()) != 0) fail(destination, "cannot flush");
  close_or_fail(out, destination);
  cleanup.release();
}

}  // namespace

fs::path staging_name(const fs::path& dir, std::string_view stem) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".";
    name += stem;
    name += ".tmp-";
    name += std::to_string(random() % 1000000000000ULL);
    fs::path candidate = dir / name;
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
  fail(dir, "cannot find an unused temporary name", 0);
}

void write_file_atomically(const fs::path& path, std::string_view bytes, os::FileMode mode) {
  try {
    os::write_file_atomically(path, bytes, {mode, os::ModeRule::kExact});
  } catch (const fs::filesystem_error& e) {
    fail_with(e);
  }
}

void write_private_file(const fs::path& path, std::string_view bytes) {
  Fd fd = create_new(path, 0600);
  RemoveOnExit cleanup(path);
  write_all(fd.get(), bytes, path);
  if (::fsync(fd.get()) != 0) fail(path, "cannot flush");
  close_or_fail(fd, path);
  cleanup.release();
  sync_directory(parent_of(path));
}

void make_directory(const fs::path& path, os::FileMode mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) fail(path, "cannot create directory");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) fail(path, "cannot examine");
  if (!S_ISDIR(st.st_mode)) fail(path, "is not a directory", 0);
  if (::chmod(path.c_str(), mode) != 0) fail(path, "cannot set permissions");
}

std::string read_file(const fs::path& path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail(path, "cannot open");
  std::string bytes;
  read_blocks(fd, path, [&](std::string_view block) {
    if (bytes.size() + block.size() > limit) {
      fail(path, "is larger than " + std::to_string(limit) + " bytes", 0);
    }
    bytes.append(block);
  });
  return bytes;
}

FileDigest digest_of(std::string_view bytes) {
  Hashers hashers;
  hashers.update(bytes);
  return hashers.finish();
}

FileDigest copy_and_digest(const fs::path& source, const fs::path& destination) {
  Hashers hashers;
  copy_file(source, destination, &hashers);
  return hashers.finish();
}

void publish_under_names(const fs::path& staged, const std::vector<fs::path>& names) {
  RemoveOnExit cleanup(staged);
  for (const fs::path& name : names) {
    const fs::path temp = staging_name(parent_of(name), name.filename().string());
    RemoveOnExit temp_cleanup(temp);
    if (::link(staged.c_str(), temp.c_str()) != 0) {
      if (errno != EPERM && errno != EXDEV && errno != EMLINK && errno != ENOTSUP) {
        fail(temp, "cannot link");
      }
      copy_file(staged, temp, nullptr);
    }
    // rename() leaves `temp` in place when `name` is a link to the same file
    // already; temp_cleanup removes it then.
    if (::rename(temp.c_str(), name.c_str()) != 0) fail(name, "cannot replace");
  }
  if (::unlink(staged.c_str()) != 0) fail(staged, "cannot remove");
  cleanup.release();
  if (!names.empty()) sync_directory(parent_of(names.front()));
}

void move_without_replacing(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) fail(to, "cannot create");
  if (::unlink(from.c_str()) != 0) fail(from, "cannot remove");
  sync_directory(parent_of(to));
  sync_directory(parent_of(from));
}

DirectoryLock::DirectoryLock(const fs::path& dir) {
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) fail(dir, "cannot open directory");
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd_);
    if (error == EWOULDBLOCK) fail(dir, "another morvane-repo is working on this repository", 0);
    fail(dir, "cannot lock", error);
  }
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace morvane_repo
