#include "tuf/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "tuf/atomic_file.h"
#include "tuf/errors.h"
#include "tuf/fetcher.h"

namespace tuf {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

const EVP_MD* digest_for(const std::string& algorithm) {
  if (algorithm == "sha256") return EVP_sha256();
  if (algorithm == "sha512") return EVP_sha512();
  return nullptr;
}

// Every listed hash of one stream, computed as the bytes go by. The first
// listed algorithm that is unknown is remembered; such a stream never
// verifies.
class StreamHashes {
 public:
  explicit StreamHashes(const Hashes& expected) {
    for (const auto& [algorithm, hex] : expected) {
      const EVP_MD* digest = digest_for(algorithm);
      if (digest == nullptr) {
        if (!unknown_) unknown_ = algorithm;
        continue;
      }
      DigestContext context(EVP_MD_CTX_new());
      if (!context || EVP_DigestInit_ex(context.get(), digest, nullptr) != 1) {
        throw std::runtime_error("cannot set up a " + algorithm + " digest");
      }
      running_.push_back({algorithm, hex, std::move(context)});
    }
  }

  void update(std::string_view bytes) {
    for (Running& r : running_) {
      if (EVP_DigestUpdate(r.context.get(), bytes.data(), bytes.size()) != 1) {
        throw std::runtime_error("cannot compute a " + r.algorithm + " digest");
      }
    }
  }

  // Why the stream does not verify, or nothing when it does. Call once.
  std::optional<std::string> mismatch() {
    if (running_.empty() && !unknown_) return "no hash is listed";
    if (unknown_) return fmt::format("the hash algorithm \"{}\" is not supported", *unknown_);
    for (Running& r : running_) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int size = 0;
      if (EVP_DigestFinal_ex(r.context.get(), digest, &size) != 1) {
        throw std::runtime_error("cannot compute a " + r.algorithm + " digest");
      }
      std::string hex;
      hex.reserve(2 * size);
      for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
      if (hex != r.expected) {
        return fmt::format("its {} is {}, not {}", r.algorithm, hex, r.expected);
      }
    }
    return std::nullopt;
  }

 private:
  struct Running {
    std::string algorithm;
    std::string expected;
    DigestContext context;
  };
  std::vector<Running> running_;
  std::optional<std::string> unknown_;
};

// An open file descriptor, closed when the object goes. Not copyable.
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

}  // namespace

void download_verified(Fetcher& fetcher, const std::string& url, std::uint64_t length,
                       const Hashes& hashes, const std::filesystem::path& destination,
                       const ProgressCallback& progress) {
  StreamHashes stream(hashes);
  AtomicWriter writer(destination);
  std::uint64_t received = 0;
  fetcher.fetch(url, length, [&](std::string_view chunk) {
    stream.update(chunk);
    writer.write(chunk);
    received += chunk.size();
    if (progress) progress(received, length);
  });
  if (received != length) {
    throw LengthOrHashMismatchError(
        fmt::format("{} is {} bytes long, not {}", url, received, length));
  }
  if (const std::optional<std::string> why = stream.mismatch()) {
    throw LengthOrHashMismatchError(fmt::format("{} does not verify: {}", url, *why));
  }
  writer.commit();
}

bool verify_existing_file(const std::filesystem::path& path, std::uint64_t length,
                          const Hashes& hashes) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.get() < 0) return false;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) != length) {
    return false;
  }
  StreamHashes stream(hashes);
  std::vector<char> buffer(kReadChunk);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > length) return false;
    stream.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return total == length && !stream.mismatch();
}

}  // namespace tuf
