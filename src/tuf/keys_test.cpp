#include "tuf/keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <ostream>
#include <string>
#include <vector>

#include "tuf/errors.h"

namespace tuf {
namespace {

struct TypeCase {
  KeyType type;
  const char* keytype;
  const char* scheme;
};

void PrintTo(const TypeCase& c, std::ostream* os) {
  *os << c.keytype;
}

constexpr TypeCase kTypes[] = {
    {KeyType::kEd25519, "ed25519", "ed25519"},
    {KeyType::kEcdsaP256, "ecdsa", "ecdsa-sha2-nistp256"},
    {KeyType::kRsaPss, "rsa", "rsassa-pss-sha256"},
};

Key public_of(const PrivateKey& key) {
  return Key::from_json(key.keyid(), key.public_json());
}

// Flips one bit in the middle of a hex signature.
std::string tamper(std::string sig_hex) {
  char& c = sig_hex[sig_hex.size() / 2];
  c = c == '0' ? '1' : '0';
  return sig_hex;
}

class KeyTypeTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(KeyTypeTest, SignsAndVerifiesOnlyTheExactMessage) {
  const PrivateKey key = PrivateKey::generate(GetParam().type);
  const PrivateKey other = PrivateKey::generate(GetParam().type);
  const Key pub = public_of(key);
  const std::string message = R"({"signed":"payload"})";
  const std::string sig = key.sign_hex(message);

  EXPECT_TRUE(pub.verify(sig, message));
  EXPECT_FALSE(pub.verify(sig, message + " "));
  EXPECT_FALSE(pub.verify(tamper(sig), message));
  EXPECT_FALSE(pub.verify(other.sign_hex(message), message));
  for (const std::string& bad : {std::string(), sig.substr(1), std::string(sig.size(), 'z')}) {
    EXPECT_FALSE(pub.verify(bad, message));
  }
}

TEST_P(KeyTypeTest, PublicJsonHasTheListedForm) {
  const PrivateKey key = PrivateKey::generate(GetParam().type);
  const auto json = key.public_json();
  EXPECT_EQ(json["keytype"], GetParam().keytype);
  EXPECT_EQ(json["scheme"], GetParam().scheme);
  const std::string value = json["keyval"]["public"];
  if (GetParam().type == KeyType::kEd25519) {
    EXPECT_EQ(value.size(), 64u);
    EXPECT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos);
  } else {
    EXPECT_EQ(value.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    EXPECT_TRUE(value.ends_with("\n-----END PUBLIC KEY-----\n"));
  }
  EXPECT_EQ(key.keyid().size(), 64u);
}

TEST_P(KeyTypeTest, PemRoundTripKeepsTheKey) {
  const PrivateKey key = PrivateKey::generate(GetParam().type);
  const std::string pem = key.to_pem();
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  const PrivateKey loaded = PrivateKey::from_pem(pem, GetParam().type);
  EXPECT_EQ(loaded.keyid(), key.keyid());
  EXPECT_EQ(loaded.public_json(), key.public_json());
  EXPECT_TRUE(public_of(key).verify(loaded.sign_hex("m"), "m"));
}

TEST_P(KeyTypeTest, FromPemRefusesAnotherTypeAndGarbage) {
  for (const auto& other : kTypes) {
    if (other.type == GetParam().type) continue;
    const std::string pem = PrivateKey::generate(other.type).to_pem();
    EXPECT_THROW((void)PrivateKey::from_pem(pem, GetParam().type), std::runtime_error);
  }
  EXPECT_THROW((void)PrivateKey::from_pem("not a key", GetParam().type), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, KeyTypeTest, ::testing::ValuesIn(kTypes),
                         [](const auto& info) { return std::string(info.param.keytype); });

// RFC 8032, section 7.1, test 1: the empty message.
TEST(Ed25519, VerifiesTheRfc8032Vector) {
  const Key key = Key::from_json(
      "k", {{"keytype", "ed25519"},
            {"scheme", "ed25519"},
            {"keyval",
             {{"public", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"}}}});
  const std::string sig =
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b";
  EXPECT_TRUE(key.verify(sig, ""));
  EXPECT_FALSE(key.verify(sig, "x"));
}

TEST(Ecdsa, AcceptsTheLongKeytypeName) {
  const PrivateKey key = PrivateKey::generate(KeyType::kEcdsaP256);
  auto json = key.public_json();
  json["keytype"] = "ecdsa-sha2-nistp256";
  EXPECT_TRUE(Key::from_json("k", json).verify(key.sign_hex("m"), "m"));
}

// Other signers (python's cryptography with PSS.MAX_LENGTH, for one) pick a
// different salt length; verification must not assume ours.
TEST(RsaPss, VerifiesAnySaltLength) {
  const PrivateKey key = PrivateKey::generate(KeyType::kRsaPss);
  const std::string pem = key.to_pem();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(pkey, nullptr);
  const Key pub = public_of(key);
  const std::string message = "salted";
  for (int salt : {0, 20, 32, RSA_PSS_SALTLEN_MAX}) {
    SCOPED_TRACE(salt);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    ASSERT_EQ(EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, pkey), 1);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256());
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt);
    std::vector<unsigned char> sig(512);
    std::size_t size = sig.size();
    ASSERT_EQ(
        EVP_DigestSign(ctx, sig.data(), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()),
        1);
    EVP_MD_CTX_free(ctx);
    std::string sig_hex;
    for (std::size_t i = 0; i < size; ++i) {
      static constexpr char kDigits[] = "0123456789abcdef";
      sig_hex.push_back(kDigits[sig[i] >> 4]);
      sig_hex.push_back(kDigits[sig[i] & 0x0f]);
    }
    EXPECT_TRUE(pub.verify(sig_hex, message));
  }
  EVP_PKEY_free(pkey);
}

TEST(KeyFromJson, RejectsObjectsWithoutTheRequiredStrings) {
  const nlohmann::json cases[] = {
      nlohmann::json::array(),
      {{"scheme", "ed25519"}, {"keyval", {{"public", "00"}}}},
      {{"keytype", "ed25519"}, {"keyval", {{"public", "00"}}}},
      {{"keytype", "ed25519"}, {"scheme", "ed25519"}},
      {{"keytype", "ed25519"}, {"scheme", "ed25519"}, {"keyval", {{"public", 1}}}},
      {{"keytype", 1}, {"scheme", "ed25519"}, {"keyval", {{"public", "00"}}}},
  };
  for (const auto& json : cases) {
    SCOPED_TRACE(json.dump());
    EXPECT_THROW((void)Key::from_json("k", json), MetadataFormatError);
  }
}

// Keys that parse but can never verify: unknown scheme, a value of the wrong
// form for its type, a curve other than P-256, a type/scheme mismatch.
TEST(KeyFromJson, UnusableKeysNeverVerify) {
  const PrivateKey ed = PrivateKey::generate(KeyType::kEd25519);
  const PrivateKey ec = PrivateKey::generate(KeyType::kEcdsaP256);
  const PrivateKey rsa = PrivateKey::generate(KeyType::kRsaPss);
  struct Case {
    const char* name;
    const PrivateKey* signer;
    nlohmann::json json;
  };
  auto with = [](nlohmann::json json, const char* field, const nlohmann::json& value) {
    json[field] = value;
    return json;
  };
  EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  ASSERT_NE(p384, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, p384);
  char* data = nullptr;
  const std::string p384_pem(data, static_cast<std::size_t>(BIO_get_mem_data(bio, &data)));
  BIO_free(bio);
  EVP_PKEY_free(p384);

  const Case cases[] = {
      {"unknown scheme", &ed, with(ed.public_json(), "scheme", "ed448")},
      {"rsa with pkcs1 scheme", &rsa, with(rsa.public_json(), "scheme", "rsa-pkcs1v15-sha256")},
      {"ed25519 value too short", &ed,
       with(ed.public_json(), "keyval", {{"public", "d75a980182b10ab7"}})},
      {"ed25519 value not hex", &ed,
       with(ed.public_json(), "keyval", {{"public", std::string(64, 'g')}})},
      {"ecdsa value not PEM", &ec, with(ec.public_json(), "keyval", {{"public", "abcd"}})},
      {"ecdsa key on P-384", &ec, with(ec.public_json(), "keyval", {{"public", p384_pem}})},
      {"rsa scheme on an ecdsa key", &ec,
       with(with(ec.public_json(), "keytype", "rsa"), "scheme", "rsassa-pss-sha256")},
      {"ecdsa scheme on an rsa key", &rsa,
       with(with(rsa.public_json(), "keytype", "ecdsa"), "scheme", "ecdsa-sha2-nistp256")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Key key = Key::from_json("k", c.json);
    EXPECT_FALSE(key.verify(c.signer->sign_hex("m"), "m"));
  }
}

TEST(KeyFromJson, KeepsUnknownFields) {
  auto json = PrivateKey::generate(KeyType::kEd25519).public_json();
  json["keyid_hash_algorithms"] = {"sha256", "sha512"};
  json["x-extra"] = {{"a", 1}};
  EXPECT_EQ(Key::from_json("k", json).json(), json);
}

}  // namespace
}  // namespace tuf
