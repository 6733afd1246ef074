#include "tuf/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "tuf/errors.h"

namespace tuf {
namespace {

const EVP_MD* digest_for(std::string_view algorithm) {
  if (algorithm == "sha256") return EVP_sha256();
  if (algorithm == "sha512") return EVP_sha512();
  return nullptr;
}

}  // namespace

std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

std::array<unsigned char, 32> sha256(std::string_view data) {
  Digest digest("sha256");
  digest.update(data);
  const std::vector<unsigned char> value = digest.finish();
  std::array<unsigned char, 32> out{};
  if (value.size() != out.size()) throw std::runtime_error("a sha256 digest of another size");
  std::copy(value.begin(), value.end(), out.begin());
  return out;
}

std::string sha256_hex(std::string_view data) {
  return to_hex(sha256(data));
}

void Digest::ContextFree::operator()(evp_md_ctx_st* context) const {
  EVP_MD_CTX_free(context);
}

bool Digest::is_supported(std::string_view algorithm) {
  return digest_for(algorithm) != nullptr;
}

Digest::Digest(std::string_view algorithm) {
  const EVP_MD* md = digest_for(algorithm);
  if (md == nullptr) {
    throw UsageError("the hash algorithm \"" + std::string(algorithm) + "\" is not supported");
  }
  context_.reset(EVP_MD_CTX_new());
  if (!context_ || EVP_DigestInit_ex(context_.get(), md, nullptr) != 1) {
    throw std::runtime_error("cannot set up a " + std::string(algorithm) + " digest");
  }
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(std::string_view bytes) {
  if (finished_) throw UsageError("update of a finished digest");
  if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("cannot compute a digest");
  }
}

std::vector<unsigned char> Digest::finish() {
  if (finished_) throw UsageError("a digest is finished once");
  finished_ = true;
  std::vector<unsigned char> value(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context_.get(), value.data(), &size) != 1) {
    throw std::runtime_error("cannot compute a digest");
  }
  value.resize(size);
  return value;
}

std::string Digest::finish_hex() {
  return to_hex(finish());
}

// ---- streams checked against a length and hashes --------------------------

struct StreamVerifier::Check {
  std::string algorithm;
  std::string expected;
  Digest digest;
};

StreamVerifier::StreamVerifier(std::optional<std::uint64_t> expected_length,
                               const std::map<std::string, std::string>& hashes)
    : expected_length_(expected_length) {
  for (const auto& [algorithm, expected] : hashes) {
    if (!Digest::is_supported(algorithm)) {
      throw LengthOrHashMismatchError("the hash algorithm \"" + algorithm + "\" is not supported");
    }
    checks_.push_back({algorithm, expected, Digest(algorithm)});
  }
}

StreamVerifier::~StreamVerifier() = default;
StreamVerifier::StreamVerifier(StreamVerifier&&) noexcept = default;
StreamVerifier& StreamVerifier::operator=(StreamVerifier&&) noexcept = default;

void StreamVerifier::update(std::string_view chunk) {
  seen_ += chunk.size();
  if (expected_length_ && seen_ > *expected_length_) {
    throw LengthOrHashMismatchError("longer than the expected " +
                                    std::to_string(*expected_length_) + " bytes");
  }
  for (Check& check : checks_) check.digest.update(chunk);
}

void StreamVerifier::finish() {
  if (expected_length_ && seen_ != *expected_length_) {
    throw LengthOrHashMismatchError(std::to_string(seen_) + " bytes long, not " +
                                    std::to_string(*expected_length_));
  }
  for (Check& check : checks_) {
    const std::string actual = check.digest.finish_hex();
    if (actual != check.expected) {
      throw LengthOrHashMismatchError("its " + check.algorithm + " is " + actual + ", not " +
                                      check.expected);
    }
  }
}

}  // namespace tuf
