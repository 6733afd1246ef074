#include "tuf/updater.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tuf/test_fifo.h"
#include "tuf/test_updater.h"

namespace tuf {
namespace {

namespace fs = std::filesystem;
using testing::Requests;
using testing::UpdaterTest;
using testsupport::write_file;

TEST_F(UpdaterTest, StoredMetadataThatIsNoRegularFileIsIgnored) {
  publish();
  trust_root();
  make_updater().refresh();
  (void)fetcher_.take_requests();
  write_file(dir_.path() / "elsewhere.json", local("snapshot.json"));
  fs::remove(metadata_dir_ / "snapshot.json");
  fs::create_symlink(dir_.path() / "elsewhere.json", metadata_dir_ / "snapshot.json");
  fs::remove(metadata_dir_ / "timestamp.json");
  testing::FifoWatchdog fifo(metadata_dir_ / "timestamp.json");

  make_updater().refresh();
  EXPECT_FALSE(fifo.reader_blocked()) << "waited for a writer of timestamp.json";
  EXPECT_EQ(fetcher_.take_requests(), (Requests{"/metadata/2.root.json", "/metadata/timestamp.json",
                                                "/metadata/1.snapshot.json"}));
  EXPECT_EQ(local("timestamp.json"), fetcher_.files["/metadata/timestamp.json"]);
  EXPECT_FALSE(fs::is_symlink(metadata_dir_ / "snapshot.json"));
  EXPECT_EQ(local("snapshot.json"), fetcher_.files["/metadata/1.snapshot.json"]);
}

}  // namespace
}  // namespace tuf
