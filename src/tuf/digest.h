#pragma once

// The hashes TUF metadata lists (sha256, sha512), computed on OpenSSL: in one
// go or incrementally over a stream, and written as lower-case hex; and the
// check of a stream against an expected length and listed hashes. The update
// client and the publisher compute every digest here. Pure functions are
// thread-safe; a Digest is used by one thread at a time.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct evp_md_ctx_st;

namespace tuf {

// Lower-case hex of `bytes`, two digits a byte.
[[nodiscard]] std::string to_hex(std::span<const unsigned char> bytes);

// The sha256 of `data`, raw and as lower-case hex.
[[nodiscard]] std::array<unsigned char, 32> sha256(std::string_view data);
[[nodiscard]] std::string sha256_hex(std::string_view data);

// An incremental hash of one algorithm. Owns its OpenSSL context: movable,
// not copyable. A moved-from Digest may only be destroyed or assigned to.
class Digest {
 public:
  // True for the algorithms the client supports: "sha256", "sha512".
  [[nodiscard]] static bool is_supported(std::string_view algorithm);

  // Throws UsageError for an algorithm that is not supported.
  explicit Digest(std::string_view algorithm);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  // Throws UsageError after finish().
  void update(std::string_view bytes);

  // The digest of everything fed, raw or as lower-case hex. Once per Digest:
  // a second call of either throws UsageError.
  [[nodiscard]] std::vector<unsigned char> finish();
  [[nodiscard]] std::string finish_hex();

 private:
  struct ContextFree {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, ContextFree> context_;
  bool finished_ = false;
};

// Checks a file fed to it in chunks against an expected length and every
// listed hash (the algorithms of Digest). Owns its digests:
// movable, not copyable, one thread at a time.
class StreamVerifier {
 public:
  // `expected_length` empty: any length. `hashes` may be empty. Throws
  // LengthOrHashMismatchError when a listed algorithm is not supported: no
  // file could match then.
  StreamVerifier(std::optional<std::uint64_t> expected_length,
                 const std::map<std::string, std::string>& hashes);
  ~StreamVerifier();
  StreamVerifier(StreamVerifier&&) noexcept;
  StreamVerifier& operator=(StreamVerifier&&) noexcept;
  StreamVerifier(const StreamVerifier&) = delete;
  StreamVerifier& operator=(const StreamVerifier&) = delete;

  // Throws LengthOrHashMismatchError as soon as more than the expected length
  // has been fed.
  void update(std::string_view chunk);
  // Throws LengthOrHashMismatchError when the length or any hash differs.
  // Once per verifier.
  void finish();
  [[nodiscard]] std::uint64_t bytes_seen() const { return seen_; }

 private:
  struct Check;
  std::optional<std::uint64_t> expected_length_;
  std::uint64_t seen_ = 0;
  std::vector<Check> checks_;
};

}  // namespace tuf
