#include "tuf/download.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "os/atomic_file.h"
#include "os/files.h"
#include "tuf/digest.h"
#include "tuf/errors.h"
#include "tuf/fetcher.h"
#include "tuf/local_file.h"

namespace tuf {
namespace {

// Bytes reach the hashing threads in blocks of kBlockSize, at most
// kBlocksQueued of them waiting for each thread. With the block a thread is
// hashing and the one being filled, that bounds the memory of a
// verification whatever the file's size.
constexpr std::size_t kBlockSize = 128 * 1024;
constexpr std::size_t kBlocksQueued = 4;

using Block = std::shared_ptr<const std::string>;

// One listed hash of a stream, checked on a thread of its own that takes
// blocks from a bounded queue. Owns the thread: drain() or the destructor
// joins it (the destructor without hashing what is still queued). push(),
// drain() and verdict() are called by one thread.
class HashWorker {
 public:
  explicit HashWorker(StreamVerifier verifier)
      : verifier_(std::move(verifier)), thread_([this] { run(); }) {}
  ~HashWorker() { stop(Stop::kAbandon); }
  HashWorker(const HashWorker&) = delete;
  HashWorker& operator=(const HashWorker&) = delete;

  // Waits while kBlocksQueued blocks wait already.
  void push(Block block) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queue_.size() < kBlocksQueued; });
    queue_.push_back(std::move(block));
    lock.unlock();
    changed_.notify_all();
  }

  // Lets the thread hash what is queued, then joins it.
  void drain() { stop(Stop::kDrain); }

  // After drain(): throws LengthOrHashMismatchError unless the stream
  // verified, or what hashing failed with.
  void verdict() {
    if (error_) std::rethrow_exception(error_);
    verifier_.finish();
  }

 private:
  enum class Stop { kNo, kDrain, kAbandon };

  void run() {
    for (;;) {
      Block block;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !queue_.empty() || stop_ != Stop::kNo; });
        if (stop_ == Stop::kAbandon || queue_.empty()) return;
        block = std::move(queue_.front());
        queue_.pop_front();
      }
      changed_.notify_all();
      // After a failure the queue is still emptied, so that push() never
      // waits for a thread that has stopped taking blocks.
      if (error_) continue;
      try {
        verifier_.update(*block);
      } catch (...) {
        error_ = std::current_exception();
      }
    }
  }

  void stop(Stop how) {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = how;
    }
    changed_.notify_all();
    thread_.join();
  }

  StreamVerifier verifier_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> queue_;
  Stop stop_ = Stop::kNo;
  std::exception_ptr error_;  // the thread's own until it is joined
  std::thread thread_;        // last: runs once everything above exists
};

// Checks one stream against its length and every listed hash, each hash on
// a HashWorker of its own, so that hashing overlaps with receiving and
// writing the bytes (on one core, sha256 and sha512 of a large archive take
// longer than its transfer from a near server). The bytes are copied into
// blocks. Owns the workers; used by one thread.
class ParallelVerifier {
 public:
  // Throws LengthOrHashMismatchError, before any thread starts, when no hash
  // is listed or a listed algorithm is not supported.
  ParallelVerifier(std::uint64_t length, const Hashes& hashes) {
    if (hashes.empty()) throw LengthOrHashMismatchError("no hash is listed");
    std::vector<StreamVerifier> verifiers;
    for (const auto& [algorithm, hex] : hashes) {
      verifiers.emplace_back(length, Hashes{{algorithm, hex}});
    }
    for (StreamVerifier& verifier : verifiers) {
      workers_.push_back(std::make_unique<HashWorker>(std::move(verifier)));
    }
    block_.reserve(kBlockSize);
  }

  void update(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), kBlockSize - block_.size());
      block_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (block_.size() == kBlockSize) dispatch();
    }
  }

  // Throws LengthOrHashMismatchError unless the stream has the length and
  // every hash. Once per verifier.
  void finish() {
    dispatch();
    for (auto& worker : workers_) worker->drain();
    for (auto& worker : workers_) worker->verdict();
  }

 private:
  void dispatch() {
    if (block_.empty()) return;
    const Block block = std::make_shared<const std::string>(std::move(block_));
    block_ = std::string();
    block_.reserve(kBlockSize);
    for (auto& worker : workers_) worker->push(block);
  }

  std::string block_;
  std::vector<std::unique_ptr<HashWorker>> workers_;
};

}  // namespace

void download_verified(Fetcher& fetcher, const std::string& url, std::uint64_t length,
                       const Hashes& hashes, const std::filesystem::path& destination,
                       const ProgressCallback& progress) {
  std::uint64_t received = 0;
  try {
    ParallelVerifier verifier(length, hashes);
    os::AtomicWriter writer(destination, {0644, os::ModeRule::kExact});
    fetcher.fetch(
        url, length,
        [&](std::string_view chunk) {
          verifier.update(chunk);
          writer.write(chunk);
          received += chunk.size();
          if (progress) progress(received, length);
        },
        RequestKind::kTarget);
    if (received == length) {
      verifier.finish();
      writer.commit();
      return;
    }
  } catch (const LengthOrHashMismatchError& e) {
    throw LengthOrHashMismatchError(fmt::format("{} does not verify: {}", url, e.what()));
  }
  // The fetcher never passes on more than `length` bytes.
  throw LengthOrHashMismatchError(
      fmt::format("{} is {} bytes long, not {}", url, received, length));
}

bool verify_existing_file(const std::filesystem::path& path, std::uint64_t length,
                          const Hashes& hashes) {
  std::optional<FileDescriptor> file;
  try {
    file = open_regular_file(path);
  } catch (const std::filesystem::filesystem_error&) {
    return false;
  }
  return file && verify_open_file(*file, length, hashes);
}

bool verify_open_file(const FileDescriptor& file, std::uint64_t length, const Hashes& hashes) {
  try {
    const os::FileStatus status = os::status_of(file, {});
    if (status.kind != os::FileKind::kRegular || status.size != length) return false;
    ParallelVerifier verifier(length, hashes);
    std::vector<char> buffer(kBlockSize);
    std::uint64_t total = 0;
    for (;;) {
      const std::size_t n = os::read_at(file, buffer.data(), buffer.size(), total, {});
      if (n == 0) break;
      total += n;
      if (total > length) return false;
      verifier.update(std::string_view(buffer.data(), n));
    }
    if (total != length) return false;
    verifier.finish();
    return true;
  } catch (const std::filesystem::filesystem_error&) {
    return false;
  } catch (const LengthOrHashMismatchError&) {
    return false;
  }
}

}  // namespace tuf
