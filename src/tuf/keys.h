#pragma once

// Public and private keys of the three TUF key types, on OpenSSL 3 EVP.
//
//   keytype "ed25519",  scheme "ed25519":            keyval.public = 64 hex chars
//   keytype "ecdsa" or "ecdsa-sha2-nistp256",
//                       scheme "ecdsa-sha2-nistp256": keyval.public = PEM SubjectPublicKeyInfo,
//                                                     signatures DER, over SHA-256
//   keytype "rsa",      scheme "rsassa-pss-sha256":   keyval.public = PEM SubjectPublicKeyInfo,
//                                                     PSS with SHA-256/MGF1-SHA-256, any salt
//                                                     length when verifying
//
// Signatures travel as lower-case hex. Key objects are immutable after
// construction and safe to use from several threads.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tuf {

enum class KeyType { kEd25519, kEcdsaP256, kRsaPss };
inline constexpr std::array<KeyType, 3> kKeyTypes = {KeyType::kEd25519, KeyType::kEcdsaP256,
                                                     KeyType::kRsaPss};

// The names metadata gives the key types and their signature schemes.
inline constexpr std::string_view kKeyTypeEd25519 = "ed25519";
inline constexpr std::string_view kKeyTypeEcdsa = "ecdsa";
// The older name of the ecdsa key type: read, never written.
inline constexpr std::string_view kKeyTypeEcdsaOld = "ecdsa-sha2-nistp256";
inline constexpr std::string_view kKeyTypeRsa = "rsa";
inline constexpr std::string_view kSchemeEd25519 = "ed25519";
inline constexpr std::string_view kSchemeEcdsaP256 = "ecdsa-sha2-nistp256";
inline constexpr std::string_view kSchemeRsaPss = "rsassa-pss-sha256";

// The key type of a key listed with `keytype` and `scheme`; nothing for a
// pair that is none of the three.
[[nodiscard]] std::optional<KeyType> key_type_of(std::string_view keytype, std::string_view scheme);

// The keytype and the scheme that public keys of `type` are written with.
[[nodiscard]] std::string_view keytype_name(KeyType type);
[[nodiscard]] std::string_view scheme_name(KeyType type);

// A public key as listed in root or delegating targets metadata.
class Key {
 public:
  // Reads {"keytype":…, "scheme":…, "keyval":{"public":…}}. Unknown fields are
  // kept (they are part of what was signed). A key of an unknown type or
  // scheme, or with an unreadable public value, is accepted here but never
  // verifies a signature. Throws MetadataFormatError when the object lacks
  // keytype, scheme or keyval.public as strings.
  static Key from_json(std::string keyid, const nlohmann::json& key);

  [[nodiscard]] const std::string& keyid() const { return keyid_; }
  [[nodiscard]] const std::string& keytype() const { return keytype_; }
  [[nodiscard]] const std::string& scheme() const { return scheme_; }
  [[nodiscard]] const nlohmann::json& json() const { return json_; }

  // True only when `signature_hex` is a valid signature of `message` by this
  // key. Never throws.
  [[nodiscard]] bool verify(std::string_view signature_hex,
                            std::string_view message) const noexcept;

  // The key material (DER SubjectPublicKeyInfo), for telling apart keys
  // listed under several keyids; empty when the key can never verify.
  [[nodiscard]] std::string fingerprint() const;

 private:
  struct Impl;
  Key() = default;
  std::string keyid_;
  std::string keytype_;
  std::string scheme_;
  nlohmann::json json_;
  std::shared_ptr<const Impl> impl_;  // absent when the key can never verify
};

// A signing key, for the publisher and for tests.
class PrivateKey {
 public:
  static PrivateKey generate(KeyType type);
  // PKCS#8 PEM as written by to_pem(); throws std::runtime_error otherwise.
  static PrivateKey from_pem(std::string_view pem, KeyType type);

  [[nodiscard]] KeyType type() const { return type_; }
  [[nodiscard]] std::string to_pem() const;  // unencrypted PKCS#8
  // The public half as TUF metadata lists it: {"keytype","scheme","keyval":{"public"}}.
  [[nodiscard]] nlohmann::json public_json() const;
  // sha256 hex of the canonical JSON of public_json().
  [[nodiscard]] std::string keyid() const;
  [[nodiscard]] std::string sign_hex(std::string_view message) const;

 private:
  struct Impl;
  PrivateKey() = default;
  KeyType type_ = KeyType::kEd25519;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace tuf
