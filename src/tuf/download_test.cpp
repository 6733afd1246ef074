#include "tuf/download.h"

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support_files.h"
#include "tuf/errors.h"
#include "tuf/fetcher.h"

namespace tuf {
namespace {

namespace fs = std::filesystem;
using testsupport::names_in;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// `size` bytes, i % 251 each; by default more than four chunks of 16 KiB.
std::string body(std::size_t size = 70000) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}
const std::string kSha256 = "9dc177c2fde29dea8e7c29f7ddf147b7c449c99d049c62f3aac0a5933ecf76a3";
const std::string kSha512 =
    "8d47c764d31a9b7ae51fdfa14a26720d4d6aec051f592e448c0a662058b81738"
    "a06bce17c37a356568bea781bca83b28b41392933d1b9dacc2488a6f5efbef9c";
// body(kLargeSize): many times the size of the blocks handed to the hashing
// threads, so that their queues fill and the producer waits for them.
constexpr std::size_t kLargeSize = 3 * 1024 * 1024 + 5;
const std::string kLargeSha256 = "b01669d77761c4dfdfc8fb927821087bcf5c9ef1f917c4f1f8504e529f19edab";
const std::string kLargeSha512 =
    "4efd5690f44e541ac82036623ee8db4156c4ebcdd21b358ef8966d23ce11e321"
    "46afe5cb736717f0b882868d7d0290c8c878c2e8be0ac28e960438a26a1c5dee";

// Serves one body in chunks of 16 KiB, as libcurl hands them over, and like
// the real fetcher refuses to pass on more than max_length bytes. Records
// the requests.
class FakeFetcher : public Fetcher {
 public:
  explicit FakeFetcher(std::string body) : body_(std::move(body)) {}

  void fetch(const std::string& url, std::uint64_t max_length,
             const std::function<void(std::string_view)>& sink, RequestKind kind) override {
    requests.emplace_back(url, max_length);
    // A target: its time limit grows with the length it is asked for.
    EXPECT_EQ(kind, RequestKind::kTarget) << url;
    std::uint64_t sent = 0;
    for (std::size_t at = 0; at < body_.size(); at += kChunk) {
      const std::string_view chunk = std::string_view(body_).substr(at, kChunk);
      if (sent + chunk.size() > max_length) throw DownloadLengthMismatchError("too long");
      sink(chunk);
      sent += chunk.size();
    }
  }

  static constexpr std::size_t kChunk = 16384;
  std::vector<std::pair<std::string, std::uint64_t>> requests;

 private:
  std::string body_;
};

// kRefused: LengthOrHashMismatchError before any request, since no file
// could verify.
enum class DownloadOutcome { kVerified, kMismatch, kRefused, kTooLong };

TEST(DownloadVerified, OnlyAVerifiedFileAppears) {
  const std::string wrong256 = "0" + kSha256.substr(1);
  struct Case {
    const char* name;
    std::uint64_t length;
    Hashes hashes;
    DownloadOutcome outcome;
  };
  const Case cases[] = {
      {"sha256", 70000, {{"sha256", kSha256}}, DownloadOutcome::kVerified},
      {"sha512", 70000, {{"sha512", kSha512}}, DownloadOutcome::kVerified},
      {"both", 70000, {{"sha256", kSha256}, {"sha512", kSha512}}, DownloadOutcome::kVerified},
      {"wrong sha256", 70000, {{"sha256", wrong256}}, DownloadOutcome::kMismatch},
      {"one of two wrong",
       70000,
       {{"sha256", kSha256}, {"sha512", kSha256}},
       DownloadOutcome::kMismatch},
      {"unknown algorithm", 70000, {{"md5", "00"}, {"sha256", kSha256}}, DownloadOutcome::kRefused},
      {"no hashes", 70000, {}, DownloadOutcome::kRefused},
      {"body shorter than listed", 70001, {{"sha256", kSha256}}, DownloadOutcome::kMismatch},
      {"body longer than listed", 69999, {{"sha256", kSha256}}, DownloadOutcome::kTooLong},
  };
  for (const Case& c : cases) {
    for (const bool had_old_file : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (had_old_file ? ", replacing a file" : ""));
      TempDir dir;
      const fs::path destination = dir.path() / "morvane-7.1.tar.gz";
      if (had_old_file) write_file(destination, "old");
      FakeFetcher fetcher(body());
      std::vector<std::uint64_t> progress;
      auto run = [&] {
        download_verified(fetcher, "http://127.0.0.1:1/t", c.length, c.hashes, destination,
                          [&](std::uint64_t received, std::uint64_t expected) {
                            EXPECT_EQ(expected, c.length);
                            progress.push_back(received);
                          });
      };
      switch (c.outcome) {
        case DownloadOutcome::kVerified:
          run();
          EXPECT_EQ(read_file(destination), body());
          EXPECT_EQ(progress, (std::vector<std::uint64_t>{16384, 32768, 49152, 65536, 70000}));
          break;
        case DownloadOutcome::kMismatch:
        case DownloadOutcome::kRefused:
          EXPECT_THROW(run(), LengthOrHashMismatchError);
          break;
        case DownloadOutcome::kTooLong:
          EXPECT_THROW(run(), DownloadLengthMismatchError);
          break;
      }
      if (c.outcome == DownloadOutcome::kRefused) {
        EXPECT_TRUE(fetcher.requests.empty());
      } else {
        ASSERT_EQ(fetcher.requests.size(), 1u);
        EXPECT_EQ(fetcher.requests[0].second, c.length);
      }
      if (c.outcome != DownloadOutcome::kVerified) {
        if (had_old_file) {
          EXPECT_EQ(read_file(destination), "old");
          EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"morvane-7.1.tar.gz"});
        } else {
          EXPECT_TRUE(names_in(dir.path()).empty());
        }
      } else {
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"morvane-7.1.tar.gz"});
      }
    }
  }
}

TEST(DownloadVerified, MessagesSayWhatDidNotMatch) {
  TempDir dir;
  FakeFetcher fetcher(body());
  const std::string url = "http://127.0.0.1:1/t";
  const auto message = [&](std::uint64_t length, const Hashes& hashes) {
    try {
      download_verified(fetcher, url, length, hashes, dir.path() / "t");
    } catch (const LengthOrHashMismatchError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message(70000, {{"sha512", kSha256}}),
            url + " does not verify: its sha512 is " + kSha512 + ", not " + kSha256);
  EXPECT_EQ(message(70000, {{"blake2b", "00"}}),
            url + " does not verify: the hash algorithm \"blake2b\" is not supported");
  EXPECT_EQ(message(80000, {{"sha256", kSha256}}), url + " is 70000 bytes long, not 80000");
}

TEST(DownloadVerified, AnAbortFromTheProgressCallbackLeavesNothing) {
  TempDir dir;
  FakeFetcher fetcher(body());
  struct Cancelled {};
  EXPECT_THROW(
      download_verified(fetcher, "http://127.0.0.1:1/t", 70000, {{"sha256", kSha256}},
                        dir.path() / "t", [](std::uint64_t, std::uint64_t) { throw Cancelled{}; }),
      Cancelled);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(DownloadVerified, LargeFilesAreCheckedAcrossBlocks) {
  const std::string large = body(kLargeSize);
  const Hashes hashes = {{"sha256", kLargeSha256}, {"sha512", kLargeSha512}};
  std::string last_byte_off = large;
  last_byte_off.back() ^= 1;
  std::string first_byte_off = large;
  first_byte_off.front() ^= 1;
  struct Cancelled {};
  struct Case {
    const char* name;
    std::string served;
    std::uint64_t cancel_at;  // received bytes at which progress throws; 0: never
    bool verifies;
  };
  const Case cases[] = {
      {"verified", large, 0, true},
      {"last byte differs", last_byte_off, 0, false},
      {"first byte differs", first_byte_off, 0, false},
      {"cancelled half-way", large, 1024 * 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path destination = dir.path() / "morvane-7.1.tar.gz";
    FakeFetcher fetcher(c.served);
    const auto run = [&] {
      download_verified(fetcher, "http://127.0.0.1:1/t", large.size(), hashes, destination,
                        [&](std::uint64_t received, std::uint64_t) {
                          if (c.cancel_at != 0 && received >= c.cancel_at) throw Cancelled{};
                        });
    };
    if (c.verifies) {
      run();
      EXPECT_EQ(read_file(destination), large);
    } else if (c.cancel_at != 0) {
      EXPECT_THROW(run(), Cancelled);
    } else {
      EXPECT_THROW(run(), LengthOrHashMismatchError);
    }
    EXPECT_EQ(names_in(dir.path()).size(), c.verifies ? 1u : 0u);

    write_file(destination, c.served);
    EXPECT_EQ(verify_existing_file(destination, large.size(), hashes), c.served == large);
  }
}

TEST(VerifyExistingFile, TrueOnlyForTheListedContent) {
  TempDir dir;
  const fs::path file = dir.path() / "cached";
  write_file(file, body());
  fs::create_directory(dir.path() / "directory");
  // A C++ runtime that cannot make symbolic links (MinGW's) leaves that case
  // out.
  std::error_code link_error;
  fs::create_symlink(file, dir.path() / "link", link_error);
  if (link_error) {
    EXPECT_EQ(link_error, std::errc::function_not_supported);
  }
  struct Case {
    const char* name;
    fs::path path;
    std::uint64_t length;
    Hashes hashes;
    bool verifies;
  };
  const Case cases[] = {
      {"sha256", file, 70000, {{"sha256", kSha256}}, true},
      {"both", file, 70000, {{"sha256", kSha256}, {"sha512", kSha512}}, true},
      {"shorter than listed", file, 70001, {{"sha256", kSha256}}, false},
      {"longer than listed", file, 69999, {{"sha256", kSha256}}, false},
      {"other hash", file, 70000, {{"sha512", kSha256}}, false},
      {"unknown algorithm", file, 70000, {{"sha256", kSha256}, {"sha3", "00"}}, false},
      {"no hashes", file, 70000, {}, false},
      {"missing", dir.path() / "missing", 70000, {{"sha256", kSha256}}, false},
      {"directory", dir.path() / "directory", 0, {{"sha256", kSha256}}, false},
      {"symbolic link", dir.path() / "link", 70000, {{"sha256", kSha256}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (link_error && c.path == dir.path() / "link") continue;
    EXPECT_EQ(verify_existing_file(c.path, c.length, c.hashes), c.verifies);
  }
}

}  // namespace
}  // namespace tuf
