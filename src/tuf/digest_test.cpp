#include "tuf/digest.h"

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

}  // namespace
}  // namespace tuf
