#include "tools/morvane-repo/files.h"

#include <random>
#include <system_error>
#include <type_traits>
#include <utility>

#include "os/atomic_file.h"
#include "os/file_descriptor.h"
#include "os/files.h"
#include "tuf/digest.h"

namespace morvane_repo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;

[[noreturn]] void fail(const fs::path& path, std::string_view what, std::error_code error = {}) {
  std::string message = path.string();
  message += ": ";
  message += what;
  if (error) {
    message += ": ";
    message += error.message();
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

// Runs one file operation of the system layer, reporting its failure as
// `what` on `path`.
template <class Operation>
auto on_file(const fs::path& path, std::string_view what, Operation&& operation) {
  try {
    return operation();
  } catch (const fs::filesystem_error& e) {
    fail(path, what, e.code());
  }
}

// Closes `fd` now, reporting the error that closing may carry for written
// data.
void close_or_fail(Fd& fd, const fs::path& path) {
  on_file(path, "cannot close", [&] { os::close_checked(fd, path); });
}

// Removes a file on destruction unless released; keeps failed writes from
// leaving temporary files behind.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (!path_.empty()) os::remove_file_quietly(path_);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

void write_or_fail(const Fd& fd, std::string_view bytes, const fs::path& path) {
  on_file(path, "cannot write", [&] { os::write_all(fd, bytes, path); });
}

void flush_or_fail(const Fd& fd, const fs::path& path) {
  on_file(path, "cannot flush", [&] { os::sync(fd, path); });
}

void sync_directory(const fs::path& dir) {
  on_file(dir, "cannot flush directory", [&] { os::sync_directory(dir); });
}

fs::path parent_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

Fd open_to_read(const fs::path& path) {
  return on_file(path, "cannot open",
                 [&] { return os::open_for_reading(path, os::Links::kFollow); });
}

// Creates a new file, never replacing or following anything, with `mode`
// exactly (the umask does not apply).
Fd create_new(const fs::path& path, os::FileMode mode) {
  return on_file(path, "cannot create",
                 [&] { return os::create_exclusive(path, mode, os::ModeRule::kExact); });
}

// Reads `in` to its end in blocks of kBlockSize, handing each to `consume`.
template <class Consume>
void read_blocks(const Fd& in, const fs::path& path, Consume&& consume) {
  std::vector<char> block(kBlockSize);
  for (;;) {
    const std::size_t n = on_file(
        path, "cannot read", [&] { return os::read_some(in, block.data(), block.size(), path); });
    if (n == 0) return;
    consume(std::string_view(block.data(), n));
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
  const Fd in = open_to_read(source);
  const os::FileStatus status =
      on_file(source, "cannot read", [&] { return os::status_of(in, source); });
  if (status.kind != os::FileKind::kRegular) fail(source, "is not a regular file");
  Fd out = create_new(destination, 0644);
  RemoveOnExit cleanup(destination);
  read_blocks(in, source, [&](std::string_view bytes) {
    if (hashers != nullptr) hashers->update(bytes);
    write_or_fail(out, bytes, destination);
  });
  flush_or_fail(out, destination);
  close_or_fail(out, destination);
  cleanup.release();
}

// Whether a hard link could not be made because the file system has none
// (or no more) for this file, so that a copy must do.
bool links_unavailable(std::error_code error) {
  return error == std::errc::operation_not_permitted || error == std::errc::cross_device_link ||
         error == std::errc::too_many_links || error == std::errc::not_supported ||
         error == std::errc::function_not_supported;
}

}  // namespace

fs::path staging_name(const fs::path& dir, std::string_view stem) {
  // Nothing with a destructor in a thread_local: the Windows build's
  // runtime runs it after freeing the thread's storage for it.
  static_assert(std::is_trivially_destructible_v<std::mt19937_64>);
  static thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".";
    name += stem;
    name += ".tmp-";
    name += std::to_string(random() % 1000000000000ULL);
    fs::path candidate = dir / name;
    std::error_code error;
    if (fs::symlink_status(candidate, error).type() == fs::file_type::not_found) return candidate;
  }
  fail(dir, "cannot find an unused temporary name");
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
  write_or_fail(fd, bytes, path);
  flush_or_fail(fd, path);
  close_or_fail(fd, path);
  cleanup.release();
  sync_directory(parent_of(path));
}

void make_directory(const fs::path& path, os::FileMode mode) {
  std::error_code error;
  fs::create_directory(path, error);
  if (error && error != std::errc::file_exists) fail(path, "cannot create directory", error);
  const fs::file_status status = fs::symlink_status(path, error);
  if (error) fail(path, "cannot examine", error);
  if (!fs::is_directory(status)) fail(path, "is not a directory");
  fs::permissions(path, static_cast<fs::perms>(mode), error);
  if (error) fail(path, "cannot set permissions", error);
}

void make_directories(const fs::path& path, os::FileMode mode) {
  std::error_code error;
  if (path.empty() || fs::is_directory(path, error)) return;
  if (path.has_relative_path() && path.has_parent_path() && path.parent_path() != path) {
    make_directories(path.parent_path(), mode);
  }
  make_directory(path, mode);
}

namespace {

std::string read_all(const Fd& fd, const fs::path& path, std::size_t limit) {
  std::string bytes;
  read_blocks(fd, path, [&](std::string_view block) {
    if (bytes.size() + block.size() > limit) {
      fail(path, "is larger than " + std::to_string(limit) + " bytes");
    }
    bytes.append(block);
  });
  return bytes;
}

}  // namespace

std::string read_file(const fs::path& path, std::size_t limit) {
  return read_all(open_to_read(path), path, limit);
}

std::string read_own_file(const fs::path& path, std::size_t limit) {
  const Fd fd = open_to_read(path);
  check_own_file(fd, path);
  return read_all(fd, path, limit);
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
    std::error_code error;
    fs::create_hard_link(staged, temp, error);
    if (error) {
      if (!links_unavailable(error)) fail(temp, "cannot link", error);
      copy_file(staged, temp, nullptr);
    }
    // A rename leaves `temp` in place when `name` is a link to the same file
    // already; temp_cleanup removes it then.
    on_file(name, "cannot replace", [&] { os::replace_file(temp, name); });
  }
  std::error_code error;
  if (!fs::remove(staged, error) || error) fail(staged, "cannot remove", error);
  cleanup.release();
  if (!names.empty()) sync_directory(parent_of(names.front()));
}

void move_without_replacing(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::create_hard_link(from, to, error);
  if (error) fail(to, "cannot create", error);
  if (!fs::remove(from, error) || error) fail(from, "cannot remove", error);
  sync_directory(parent_of(to));
  sync_directory(parent_of(from));
}

}  // namespace morvane_repo
