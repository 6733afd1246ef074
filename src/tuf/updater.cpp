#include "tuf/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "tuf/atomic_file.h"
#include "tuf/errors.h"
#include "tuf/fetcher.h"
#include "tuf/names.h"

namespace tuf {
namespace {

namespace fs = std::filesystem;

const logging::Logger kLog("tuf");

// The one clock read of an updater, through libc's clock_gettime so that a
// time-faking preload library sees it.
TimePoint now() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot read the clock");
  }
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

enum class ReadResult { kOk, kMissing, kTooLong };

// Reads at most `max_length` bytes of the regular file `path` into `out`.
// Throws std::filesystem::filesystem_error when it exists but cannot be read.
ReadResult read_file_limited(const fs::path& path, std::uint64_t max_length, std::string& out) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return ReadResult::kMissing;
    throw fs::filesystem_error("cannot open", path,
                               std::error_code(errno, std::generic_category()));
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    throw fs::filesystem_error("cannot read", path,
                               std::error_code(errno, std::generic_category()));
  }
  if (!S_ISREG(status.st_mode)) {
    throw fs::filesystem_error("not a regular file", path,
                               std::make_error_code(std::errc::invalid_argument));
  }
  if (static_cast<std::uint64_t>(status.st_size) > max_length) return ReadResult::kTooLong;
  out.clear();
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fs::filesystem_error("cannot read", path,
                                 std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_length) return ReadResult::kTooLong;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return ReadResult::kOk;
}

std::string read_trusted_root(const fs::path& metadata_dir, std::uint64_t max_length) {
  const fs::path path = metadata_dir / "root.json";
  std::string bytes;
  switch (read_file_limited(path, max_length, bytes)) {
    case ReadResult::kOk:
      return bytes;
    case ReadResult::kMissing:
      throw fs::filesystem_error("no trusted root metadata", path,
                                 std::make_error_code(std::errc::no_such_file_or_directory));
    case ReadResult::kTooLong:
      break;
  }
  throw RepositoryError(
      fmt::format("{} is longer than the limit of {} bytes", path.string(), max_length));
}

std::string with_trailing_slash(std::string url) {
  if (!url.empty() && url.back() != '/') url += '/';
  return url;
}

// The hash a consistent-snapshot target is requested by (TUF 1.0 section
// 5.7.3 allows any listed one): sha256 when listed, else the first listed.
std::string url_hash(const TargetFile& info) {
  if (auto it = info.hashes.find("sha256"); it != info.hashes.end()) return it->second;
  if (auto it = info.hashes.find("sha512"); it != info.hashes.end()) return it->second;
  return info.hashes.empty() ? std::string() : info.hashes.begin()->second;
}

bool is_dot_name(std::string_view name) {
  return name == "." || name == "..";
}

// Names of a role's metadata. A role may be called "." or "..": as
// "<name>.json" those are ordinary file names ("...json"), served under
// "1....json", so they are spelled out here rather than refused.
std::string role_file_name(std::string_view role) {
  return is_dot_name(role) ? std::string(role) + ".json" : metadata_file_name(role);
}

std::string versioned_role_path(std::uint64_t version, std::string_view role) {
  return is_dot_name(role) ? fmt::format("{}.{}.json", version, role)
                           : versioned_metadata_path(version, role);
}

// A target path "." or ".." names a file like any other: locally its dots
// are encoded (quote() never produces "%2E", so no other path shares the
// name), in a URL they follow the hash prefix or are encoded likewise.
std::string encoded_dots(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) out += "%2E";
  return out;
}

std::string local_target_name(std::string_view target_path) {
  return is_dot_name(target_path) ? encoded_dots(target_path) : target_file_name(target_path);
}

std::string target_url(std::string_view target_path, std::string_view hash_prefix) {
  if (!is_dot_name(target_path)) return target_url_path(target_path, hash_prefix);
  if (hash_prefix.empty()) return encoded_dots(target_path);
  return fmt::format("{}.{}", quote(hash_prefix), target_path);
}

// Checks a download's length and hashes on worker threads, one per listed
// hash algorithm, so that hashing overlaps with receiving and writing the
// bytes (on one core sha256 and sha512 of a large archive take longer than
// its transfer from a near server). Chunks are copied into blocks of
// kBlockSize; at most kBlocksQueued blocks wait for a worker, which bounds
// the memory whatever the file's size. Owns its threads and joins them in
// finish() or the destructor. update() and finish() are called by one
// thread.
class ParallelVerifier {
 public:
  explicit ParallelVerifier(const TargetFile& info) {
    block_.reserve(kBlockSize);
    for (const auto& [algorithm, hex] : info.hashes) {
      workers_.push_back(std::make_unique<Worker>(StreamVerifier(info.length, {{algorithm, hex}})));
    }
  }

  void update(std::string_view chunk) {
    while (!chunk.empty()) {
      const std::size_t n = std::min(chunk.size(), kBlockSize - block_.size());
      block_.append(chunk.substr(0, n));
      chunk.remove_prefix(n);
      if (block_.size() == kBlockSize) dispatch();
    }
  }

  // Throws LengthOrHashMismatchError unless every worker's verifier agrees.
  void finish() {
    dispatch();
    for (auto& worker : workers_) worker->close();
    for (auto& worker : workers_) {
      if (worker->error) std::rethrow_exception(worker->error);
      worker->verifier.finish();
    }
  }

 private:
  static constexpr std::size_t kBlockSize = 128 * 1024;
  static constexpr std::size_t kBlocksQueued = 4;
  using Block = std::shared_ptr<const std::string>;

  struct Worker {
    explicit Worker(StreamVerifier v) : verifier(std::move(v)), thread([this] { run(); }) {}
    ~Worker() { close(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void run() {
      for (;;) {
        Block block;
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [this] { return !queue.empty() || closing; });
          if (queue.empty()) return;
          block = std::move(queue.front());
          queue.pop_front();
        }
        changed.notify_all();
        if (error) continue;
        try {
          verifier.update(*block);
        } catch (...) {
          error = std::current_exception();
        }
      }
    }

    void push(Block block) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [this] { return queue.size() < kBlocksQueued; });
      queue.push_back(std::move(block));
      lock.unlock();
      changed.notify_all();
    }

    // Lets the worker hash what is queued, then joins it.
    void close() {
      if (!thread.joinable()) return;
      {
        std::lock_guard lock(mutex);
        closing = true;
      }
      changed.notify_all();
      thread.join();
    }

    StreamVerifier verifier;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Block> queue;
    bool closing = false;
    std::exception_ptr error;  // the worker's own until it is joined
    std::thread thread;        // last: runs once everything above exists
  };

  void dispatch() {
    if (block_.empty()) return;
    const Block block = std::make_shared<const std::string>(std::move(block_));
    block_ = std::string();
    block_.reserve(kBlockSize);
    for (auto& worker : workers_) worker->push(block);
  }

  std::string block_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace

Updater::Updater(fs::path metadata_dir, std::string metadata_base_url, fs::path target_dir,
                 std::string target_base_url, Fetcher& fetcher, UpdaterConfig config)
    : metadata_dir_(std::move(metadata_dir)),
      metadata_base_url_(with_trailing_slash(std::move(metadata_base_url))),
      target_dir_(std::move(target_dir)),
      target_base_url_(with_trailing_slash(std::move(target_base_url))),
      fetcher_(fetcher),
      config_(config),
      // TUF 1.0 section 5.2: the trusted root, signed by its own threshold.
      trusted_(read_trusted_root(metadata_dir_, config_.root_max_length), now()) {}

Updater::~Updater() = default;

void Updater::refresh() {
  if (refreshed_) throw UsageError("an updater refreshes its metadata once");
  refreshed_ = true;
  load_root();
  load_timestamp();
  load_snapshot();
  (void)load_targets("targets", "root");
}

// TUF 1.0 section 5.3: root rotation, one version at a time.
void Updater::load_root() {
  const std::uint64_t first = trusted_.root()->version + 1;
  for (std::uint64_t i = 0; i < config_.max_root_rotations; ++i) {
    std::string bytes;
    try {
      bytes = download_metadata(versioned_role_path(first + i, "root"), config_.root_max_length);
    } catch (const DownloadHttpError& e) {
      // 5.3.3: no further root version is published.
      if (e.status() == 403 || e.status() == 404) break;
      throw;
    }
    (void)trusted_.update_root(bytes);
    persist("root", bytes);
  }
  // 5.3.10: the final root must not have expired; it is kept even so.
  trusted_.root_update_finished();
}

// TUF 1.0 section 5.4.
void Updater::load_timestamp() {
  // The local timestamp, when it still verifies, guards against rollback.
  if (auto local = read_local("timestamp", config_.timestamp_max_length)) {
    try {
      (void)trusted_.update_timestamp(*local);
    } catch (const RepositoryError& e) {
      kLog.debug(fmt::format("Local timestamp.json not used: {}", e.what()));
    }
  }
  const std::string bytes = download_metadata("timestamp.json", config_.timestamp_max_length);
  try {
    (void)trusted_.update_timestamp(bytes);
  } catch (const EqualVersionNumberError&) {
    // 5.4.3: nothing new; the trusted one stays and is not written again.
    return;
  }
  persist("timestamp", bytes);
}

// TUF 1.0 section 5.5.
void Updater::load_snapshot() {
  const MetaFile& meta = trusted_.timestamp()->signed_data().snapshot_meta;
  const std::uint64_t max_length = meta.length.value_or(config_.snapshot_max_length);
  if (auto local = read_local("snapshot", max_length)) {
    try {
      (void)trusted_.update_snapshot(*local, /*trusted=*/true);
      return;
    } catch (const RepositoryError& e) {
      kLog.debug(fmt::format("Local snapshot.json not used: {}", e.what()));
    }
  }
  const std::string path = trusted_.root()->consistent_snapshot
                               ? versioned_role_path(meta.version, "snapshot")
                               : role_file_name("snapshot");
  const std::string bytes = download_metadata(path, max_length);
  (void)trusted_.update_snapshot(bytes);
  persist("snapshot", bytes);
}

// TUF 1.0 sections 5.6 and 5.7.
const Metadata<Targets>& Updater::load_targets(const std::string& role,
                                               const std::string& delegator) {
  if (const Metadata<Targets>* cached = trusted_.get(role)) {
    // Trusted already, possibly through another delegator: it must also be
    // signed by the keys this delegator assigns to it.
    if (role != "targets") trusted_.get(delegator)->verify_delegate(role, *cached);
    return *cached;
  }
  const Snapshot& snapshot = trusted_.snapshot()->signed_data();
  const auto listed = snapshot.meta.find(role + ".json");
  if (listed == snapshot.meta.end()) {
    throw RepositoryError(fmt::format("snapshot does not list {}.json", role));
  }
  const MetaFile& meta = listed->second;
  const std::uint64_t max_length = meta.length.value_or(config_.targets_max_length);
  if (auto local = read_local(role, max_length)) {
    try {
      return trusted_.update_delegated_targets(*local, role, delegator);
    } catch (const RepositoryError& e) {
      kLog.debug(fmt::format("Local {} not used: {}", role_file_name(role), e.what()));
    }
  }
  const std::string path = trusted_.root()->consistent_snapshot
                               ? versioned_role_path(meta.version, role)
                               : role_file_name(role);
  const std::string bytes = download_metadata(path, max_length);
  const Metadata<Targets>& verified = trusted_.update_delegated_targets(bytes, role, delegator);
  persist(role, bytes);
  return verified;
}

std::optional<TargetFile> Updater::get_targetinfo(std::string_view target_path) {
  if (!refreshed_) refresh();
  if (trusted_.targets() == nullptr) {
    throw UsageError("no target search after a failed refresh");
  }
  // TUF 1.0 section 5.6.7: pre-order depth-first search of the delegation
  // tree, each role visited once, at most max_delegations roles below the
  // top-level one.
  struct Pending {
    std::string role;
    std::string delegator;
  };
  std::vector<Pending> to_visit{{"targets", "root"}};
  std::set<std::string, std::less<>> visited;
  const std::string path(target_path);
  for (std::uint64_t budget = std::uint64_t{config_.max_delegations} + 1;
       budget > 0 && !to_visit.empty();) {
    Pending next = std::move(to_visit.back());
    to_visit.pop_back();
    if (visited.contains(next.role)) continue;
    const Metadata<Targets>& role = load_targets(next.role, next.delegator);
    if (auto it = role->targets.find(path); it != role->targets.end()) return it->second;
    visited.insert(next.role);
    --budget;
    if (!role->delegations) continue;
    std::vector<Pending> children;
    for (const Delegations::Match& match : role->delegations->roles_for_target(path)) {
      children.push_back({match.name, next.role});
      if (match.terminating) {
        // A terminating delegation ends the search after it.
        to_visit.clear();
        break;
      }
    }
    to_visit.insert(to_visit.end(), std::make_move_iterator(children.rbegin()),
                    std::make_move_iterator(children.rend()));
  }
  return std::nullopt;
}

fs::path Updater::target_path_for(const TargetFile& info) const {
  if (target_dir_.empty()) throw UsageError("this updater has no target directory");
  return target_dir_ / local_target_name(info.path);
}

std::optional<fs::path> Updater::find_cached_target(const TargetFile& info,
                                                    const std::optional<fs::path>& file) const {
  fs::path path = file ? *file : target_path_for(info);
  if (verify_existing_file(path, info.length, info.hashes)) return path;
  return std::nullopt;
}

fs::path Updater::download_target(const TargetFile& info, const std::optional<fs::path>& file,
                                  const ProgressCallback& progress) {
  if (target_base_url_.empty()) throw UsageError("this updater has no target base URL");
  fs::path path = file ? *file : target_path_for(info);
  const bool hash_prefix = trusted_.root()->consistent_snapshot && config_.prefix_targets_with_hash;
  const std::string url =
      target_base_url_ + target_url(info.path, hash_prefix ? url_hash(info) : std::string());
  // TUF 1.0 section 5.7.3: at most `length` bytes, every listed hash
  // checked, and only a file that verifies is put in place.
  if (info.hashes.empty()) {
    throw LengthOrHashMismatchError(fmt::format("no hash is listed for {}", info.path));
  }
  AtomicWriter writer(path);
  ParallelVerifier verifier(info);
  std::uint64_t received = 0;
  fetcher_.fetch(url, info.length, [&](std::string_view chunk) {
    verifier.update(chunk);
    writer.write(chunk);
    received += chunk.size();
    if (progress) progress(received, info.length);
  });
  try {
    verifier.finish();
  } catch (const LengthOrHashMismatchError& e) {
    throw LengthOrHashMismatchError(fmt::format("{} does not verify: {}", url, e.what()));
  }
  writer.commit();
  return path;
}

std::string Updater::download_metadata(const std::string& url_path, std::uint64_t max_length) {
  return fetcher_.fetch_bytes(metadata_base_url_ + url_path, max_length);
}

void Updater::persist(std::string_view role, std::string_view bytes) const {
  write_file_atomically(metadata_dir_ / role_file_name(role), bytes);
}

std::optional<std::string> Updater::read_local(std::string_view role,
                                               std::uint64_t max_length) const {
  const fs::path path = metadata_dir_ / role_file_name(role);
  std::string bytes;
  try {
    switch (read_file_limited(path, max_length, bytes)) {
      case ReadResult::kOk:
        return bytes;
      case ReadResult::kMissing:
        return std::nullopt;
      case ReadResult::kTooLong:
        kLog.debug(
            fmt::format("Local {} not used: longer than {} bytes", path.string(), max_length));
        return std::nullopt;
    }
  } catch (const fs::filesystem_error& e) {
    kLog.debug(fmt::format("Local {} not used: {}", path.string(), e.what()));
  }
  return std::nullopt;
}

}  // namespace tuf
