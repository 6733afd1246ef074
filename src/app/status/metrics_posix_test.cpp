#include "app/status/metrics.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace app::status {
namespace {

// The exporter reads the file under its own account, whatever the
// program's umask.
TEST(WriteMetricsFile, ModeIsExactly0644UnderEveryUmask) {
  for (const mode_t mask : {022, 077, 0}) {
    SCOPED_TRACE(mask);
    testsupport::TempDir dir;
    testsupport::Umask umask(mask);
    write_metrics_file(dir.path(), "morvane_info{version=\"7.0\"} 1\n");
    EXPECT_EQ(testsupport::mode_of(dir.path() / "morvane.prom"), 0644u);
    EXPECT_EQ(testsupport::read_file(dir.path() / "morvane.prom"),
              "morvane_info{version=\"7.0\"} 1\n");
  }
}

}  // namespace
}  // namespace app::status
