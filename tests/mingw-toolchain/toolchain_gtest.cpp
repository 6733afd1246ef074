// A GoogleTest binary built with the Windows toolchain: one test that passes,
// one thread, so that the runner and its threading work under the target.
#include <thread>

#include <gtest/gtest.h>

TEST(Toolchain, RunsTestsAndThreads) {
  int seen = 0;
  std::thread worker([&seen] { seen = 42; });
  worker.join();
  EXPECT_EQ(seen, 42);
}
