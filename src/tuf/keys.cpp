#include "tuf/keys.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "tuf/canonical_json.h"
#include "tuf/digest.h"
#include "tuf/errors.h"

namespace tuf {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

constexpr std::size_t kEd25519KeyBytes = 32;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<unsigned char>> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(hex[2 * i]);
    int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return out;
}

PkeyPtr read_public_pem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return PkeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

bool is_p256(EVP_PKEY* pkey) {
  if (EVP_PKEY_is_a(pkey, "EC") != 1) return false;
  std::array<char, 64> name{};
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(pkey, name.data(), name.size(), &length) != 1) return false;
  std::string_view group(name.data(), length);
  return group == "prime256v1" || group == "P-256" || group == "secp256r1";
}

PkeyPtr parse_public(KeyType type, const std::string& value) {
  switch (type) {
    case KeyType::kEd25519: {
      if (value.size() != 2 * kEd25519KeyBytes) return nullptr;
      auto raw = from_hex(value);
      if (!raw) return nullptr;
      return PkeyPtr(
          EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size()));
    }
    case KeyType::kEcdsaP256: {
      PkeyPtr pkey = read_public_pem(value);
      if (!pkey || !is_p256(pkey.get())) return nullptr;
      return pkey;
    }
    case KeyType::kRsaPss: {
      PkeyPtr pkey = read_public_pem(value);
      if (!pkey || EVP_PKEY_is_a(pkey.get(), "RSA") != 1) return nullptr;
      return pkey;
    }
  }
  return nullptr;
}

// Sets up `ctx` for signing or verifying with the scheme of `type`.
bool init_digest(EVP_MD_CTX* ctx, EVP_PKEY* pkey, KeyType type, bool sign) {
  const EVP_MD* md = type == KeyType::kEd25519 ? nullptr : EVP_sha256();
  EVP_PKEY_CTX* pctx = nullptr;
  int ok = sign ? EVP_DigestSignInit(ctx, &pctx, md, nullptr, pkey)
                : EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, pkey);
  if (ok != 1) return false;
  if (type == KeyType::kRsaPss) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1) return false;
    if (EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1) return false;
    int salt = sign ? RSA_PSS_SALTLEN_DIGEST : RSA_PSS_SALTLEN_AUTO;
    if (EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt) != 1) return false;
  }
  return true;
}

std::string pem_of(EVP_PKEY* pkey, bool private_half) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) throw std::runtime_error("out of memory writing a PEM key");
  int ok = private_half
               ? PEM_write_bio_PrivateKey(bio.get(), pkey, nullptr, nullptr, 0, nullptr, nullptr)
               : PEM_write_bio_PUBKEY(bio.get(), pkey);
  if (ok != 1) throw std::runtime_error("cannot write a PEM key");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::optional<KeyType> key_type_of(std::string_view keytype, std::string_view scheme) {
  if (keytype == kKeyTypeEd25519 && scheme == kSchemeEd25519) return KeyType::kEd25519;
  if ((keytype == kKeyTypeEcdsa || keytype == kKeyTypeEcdsaOld) && scheme == kSchemeEcdsaP256) {
    return KeyType::kEcdsaP256;
  }
  if (keytype == kKeyTypeRsa && scheme == kSchemeRsaPss) return KeyType::kRsaPss;
  return std::nullopt;
}

std::string_view keytype_name(KeyType type) {
  switch (type) {
    case KeyType::kEd25519:
      return kKeyTypeEd25519;
    case KeyType::kEcdsaP256:
      return kKeyTypeEcdsa;
    case KeyType::kRsaPss:
      return kKeyTypeRsa;
  }
  throw std::invalid_argument("unknown key type");
}

std::string_view scheme_name(KeyType type) {
  switch (type) {
    case KeyType::kEd25519:
      return kSchemeEd25519;
    case KeyType::kEcdsaP256:
      return kSchemeEcdsaP256;
    case KeyType::kRsaPss:
      return kSchemeRsaPss;
  }
  throw std::invalid_argument("unknown key type");
}

struct Key::Impl {
  KeyType type;
  PkeyPtr pkey;
  std::string spki_der;
};

Key Key::from_json(std::string keyid, const nlohmann::json& key) {
  if (!key.is_object()) throw MetadataFormatError("key " + keyid + " is not an object");
  auto keytype = key.find("keytype");
  auto scheme = key.find("scheme");
  auto keyval = key.find("keyval");
  if (keytype == key.end() || !keytype->is_string() || scheme == key.end() ||
      !scheme->is_string() || keyval == key.end() || !keyval->is_object()) {
    throw MetadataFormatError("key " + keyid + " lacks keytype, scheme or keyval");
  }
  auto public_value = keyval->find("public");
  if (public_value == keyval->end() || !public_value->is_string()) {
    throw MetadataFormatError("key " + keyid + " lacks keyval.public");
  }
  Key result;
  result.keyid_ = std::move(keyid);
  result.keytype_ = keytype->get<std::string>();
  result.scheme_ = scheme->get<std::string>();
  result.json_ = key;
  if (auto type = key_type_of(result.keytype_, result.scheme_)) {
    if (PkeyPtr pkey = parse_public(*type, public_value->get<std::string>())) {
      auto impl = std::make_shared<Impl>();
      impl->type = *type;
      unsigned char* der = nullptr;
      int der_size = i2d_PUBKEY(pkey.get(), &der);
      if (der_size > 0) {
        impl->spki_der.assign(reinterpret_cast<const char*>(der),
                              static_cast<std::size_t>(der_size));
        OPENSSL_free(der);
        impl->pkey = std::move(pkey);
        result.impl_ = std::move(impl);
      }
    }
  }
  return result;
}

bool Key::verify(std::string_view signature_hex, std::string_view message) const noexcept {
  try {
    if (!impl_ || signature_hex.empty()) return false;
    auto signature = from_hex(signature_hex);
    if (!signature) return false;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || !init_digest(ctx.get(), impl_->pkey.get(), impl_->type, false)) return false;
    return EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
  } catch (...) {
    return false;
  }
}

std::string Key::fingerprint() const {
  return impl_ ? impl_->spki_der : std::string();
}

struct PrivateKey::Impl {
  PkeyPtr pkey;
};

PrivateKey PrivateKey::generate(KeyType type) {
  EVP_PKEY* raw = nullptr;
  switch (type) {
    case KeyType::kEd25519:
      raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case KeyType::kEcdsaP256:
      raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyType::kRsaPss:
      raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(3072));
      break;
  }
  if (raw == nullptr) throw std::runtime_error("key generation failed");
  auto impl = std::make_shared<Impl>();
  impl->pkey.reset(raw);
  PrivateKey key;
  key.type_ = type;
  key.impl_ = std::move(impl);
  return key;
}

PrivateKey PrivateKey::from_pem(std::string_view pem, KeyType type) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw std::runtime_error("out of memory reading a private key");
  PkeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!pkey) throw std::runtime_error("not a readable unencrypted PEM private key");
  bool matches = false;
  switch (type) {
    case KeyType::kEd25519:
      matches = EVP_PKEY_is_a(pkey.get(), "ED25519") == 1;
      break;
    case KeyType::kEcdsaP256:
      matches = is_p256(pkey.get());
      break;
    case KeyType::kRsaPss:
      matches = EVP_PKEY_is_a(pkey.get(), "RSA") == 1;
      break;
  }
  if (!matches) throw std::runtime_error("the PEM private key is not of the expected type");
  auto impl = std::make_shared<Impl>();
  impl->pkey = std::move(pkey);
  PrivateKey key;
  key.type_ = type;
  key.impl_ = std::move(impl);
  return key;
}

std::string PrivateKey::to_pem() const {
  return pem_of(impl_->pkey.get(), true);
}

nlohmann::json PrivateKey::public_json() const {
  switch (type_) {
    case KeyType::kEd25519: {
      std::array<unsigned char, kEd25519KeyBytes> raw{};
      std::size_t size = raw.size();
      if (EVP_PKEY_get_raw_public_key(impl_->pkey.get(), raw.data(), &size) != 1) {
        throw std::runtime_error("cannot read the ed25519 public key");
      }
      return {{"keytype", keytype_name(type_)},
              {"scheme", scheme_name(type_)},
              {"keyval", {{"public", to_hex(std::span<const unsigned char>(raw.data(), size))}}}};
    }
    case KeyType::kEcdsaP256:
    case KeyType::kRsaPss:
      return {{"keytype", keytype_name(type_)},
              {"scheme", scheme_name(type_)},
              {"keyval", {{"public", pem_of(impl_->pkey.get(), false)}}}};
  }
  throw std::runtime_error("unknown key type");
}

std::string PrivateKey::keyid() const {
  return sha256_hex(canonical_json(public_json()));
}

std::string PrivateKey::sign_hex(std::string_view message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || !init_digest(ctx.get(), impl_->pkey.get(), type_, true)) {
    throw std::runtime_error("cannot set up signing");
  }
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t size = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &size, data, message.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  std::vector<unsigned char> signature(size);
  if (EVP_DigestSign(ctx.get(), signature.data(), &size, data, message.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  return to_hex(std::span<const unsigned char>(signature.data(), size));
}

}  // namespace tuf
