#include "tools/morvane-repo/files.h"

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/support_files.h"

namespace morvane_repo {
namespace {

namespace fs = std::filesystem;
using testsupport::names_in;
using testsupport::TempDir;
using testsupport::write_file;

std::string publish_error_of(const auto& action) {
  try {
    action();
  } catch (const PublishError& e) {
    return e.what();
  }
  return "no error";
}

TEST(DirectoryLock, OneHolderAtATimeWhileTheFilesInItStayUsable) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo";
  fs::create_directory(repo);
  {
    const DirectoryLock held(repo);
    EXPECT_EQ(publish_error_of([&] { const DirectoryLock again(repo); }),
              repo.string() + ": another morvane-repo is working on this repository");
    // The holder goes on working in the directory.
    write_file_atomically(repo / "timestamp.json", "{}");
    make_directory(repo / "targets", 0755);
    EXPECT_EQ(read_file(repo / "timestamp.json", 100), "{}");
  }
  const DirectoryLock after(repo);
  EXPECT_EQ(names_in(repo), (std::set<std::string>{"targets", "timestamp.json"}));
  EXPECT_EQ(publish_error_of([&] {
              const DirectoryLock missing(dir.path() / "missing");
            }).rfind((dir.path() / "missing").string() + ": cannot ", 0),
            0u);
}

TEST(PublishUnderNames, EachNameGetsTheFileAndNothingElseStays) {
  TempDir dir;
  const fs::path source = dir.path() / "archive.tar.gz";
  write_file(source, "release bytes");
  const fs::path targets = dir.path() / "targets";
  make_directory(targets, 0755);
  write_file(targets / "b.tar.gz", "older bytes");

  const fs::path staged = staging_name(targets, "a.tar.gz");
  const FileDigest digest = copy_and_digest(source, staged);
  EXPECT_EQ(digest.length, 13u);
  EXPECT_EQ(digest.sha256, digest_of("release bytes").sha256);
  publish_under_names(staged, {targets / "a.tar.gz", targets / "b.tar.gz"});
  EXPECT_EQ(names_in(targets), (std::set<std::string>{"a.tar.gz", "b.tar.gz"}));
  EXPECT_EQ(read_file(targets / "a.tar.gz", 100), "release bytes");
  EXPECT_EQ(read_file(targets / "b.tar.gz", 100), "release bytes");
  EXPECT_EQ(publish_error_of([&] { (void)read_file(targets / "a.tar.gz", 12); }),
            (targets / "a.tar.gz").string() + ": is larger than 12 bytes");

  // Neither a private file nor a move replaces anything.
  write_private_file(dir.path() / "key.pem", "secret");
  EXPECT_EQ(publish_error_of([&] {
              write_private_file(dir.path() / "key.pem", "other");
            }).rfind((dir.path() / "key.pem").string() + ": cannot create: ", 0),
            0u);
  EXPECT_EQ(publish_error_of([&] {
              move_without_replacing(dir.path() / "key.pem", source);
            }).rfind(source.string() + ": cannot create: ", 0),
            0u);
  EXPECT_EQ(read_file(dir.path() / "key.pem", 100), "secret");
  EXPECT_EQ(read_file(source, 100), "release bytes");
  move_without_replacing(dir.path() / "key.pem", dir.path() / "moved.pem");
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"archive.tar.gz", "moved.pem", "targets"}));
}

}  // namespace
}  // namespace morvane_repo
