#pragma once

// The hashes TUF metadata lists (sha256, sha512), computed on OpenSSL: in one
// go or incrementally over a stream, and written as lower-case hex. The update
// client and the publisher compute every digest here. Pure functions are
// thread-safe; a Digest is used by one thread at a time.

#include <array>
#include <memory>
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

}  // namespace tuf
