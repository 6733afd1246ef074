#include "tuf/digest.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tuf/errors.h"

namespace tuf {
namespace {

TEST(Digest, StreamedInputGivesTheKnownDigests) {
  struct Case {
    const char* algorithm;
    std::vector<std::string> chunks;
    const char* hex;
  };
  const Case cases[] = {
      {"sha256", {"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256",
       {"a", "", "bc"},
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha512",
       {"ab", "c"},
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.algorithm) + " of " + std::to_string(c.chunks.size()) + " chunks");
    Digest digest(c.algorithm);
    for (const std::string& chunk : c.chunks) digest.update(chunk);
    EXPECT_EQ(digest.finish_hex(), c.hex);
    EXPECT_THROW((void)digest.finish_hex(), UsageError);
    EXPECT_THROW(digest.update("x"), UsageError);
  }
  EXPECT_EQ(sha256_hex("abc"), cases[0].hex);
}

TEST(Digest, OnlySha256AndSha512AreSupported) {
  for (const char* algorithm : {"sha256", "sha512"}) {
    SCOPED_TRACE(algorithm);
    EXPECT_TRUE(Digest::is_supported(algorithm));
  }
  for (const char* algorithm : {"", "md5", "sha1", "SHA256", "sha3-256", "blake2b"}) {
    SCOPED_TRACE(algorithm);
    EXPECT_FALSE(Digest::is_supported(algorithm));
    EXPECT_THROW(Digest{algorithm}, UsageError);
  }
}

TEST(Digest, HexIsLowerCaseTwoDigitsAByte) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa0ff");
  EXPECT_EQ(to_hex({}), "");
}

TEST(StreamVerifier, ChecksChunkedInputAndStopsAtTheLength) {
  const std::map<std::string, std::string> hashes = {
      {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha512",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"}};
  StreamVerifier chunked(3, hashes);
  for (const char* chunk : {"a", "", "bc"}) chunked.update(chunk);
  EXPECT_EQ(chunked.bytes_seen(), 3u);
  EXPECT_NO_THROW(chunked.finish());

  StreamVerifier too_long(3, hashes);
  too_long.update("ab");
  EXPECT_THROW(too_long.update("cd"), LengthOrHashMismatchError);

  StreamVerifier other(3, hashes);
  other.update("abd");
  EXPECT_THROW(other.finish(), LengthOrHashMismatchError);

  StreamVerifier any_length(std::nullopt, hashes);
  any_length.update("abc");
  EXPECT_NO_THROW(any_length.finish());

  EXPECT_THROW(StreamVerifier(3, {{"md5", "00"}}), LengthOrHashMismatchError);
}

}  // namespace
}  // namespace tuf
