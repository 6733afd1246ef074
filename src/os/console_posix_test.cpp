#include "os/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace os {
namespace {

// A pipe whose read end is drained on a thread of its own into `received`.
class DrainedPipe {
 public:
  DrainedPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_end_ = FileDescriptor(ends[0]);
    write_end_ = FileDescriptor(ends[1]);
    reader_ = std::thread([this] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(read_end_.get(), buffer, sizeof buffer)) > 0) {
        received_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  ~DrainedPipe() {
    close_write_end();
    if (reader_.joinable()) reader_.join();
  }
  DrainedPipe(const DrainedPipe&) = delete;
  DrainedPipe& operator=(const DrainedPipe&) = delete;

  [[nodiscard]] const FileDescriptor& write_end() const { return write_end_; }
  void close_write_end() { write_end_ = FileDescriptor(); }
  // All that was written, once the write end is closed.
  [[nodiscard]] const std::string& received() {
    close_write_end();
    if (reader_.joinable()) reader_.join();
    return received_;
  }

 private:
  FileDescriptor read_end_;
  FileDescriptor write_end_;
  std::string received_;
  std::thread reader_;
};

// A record much longer than a pipe holds goes out in several writes, all of
// it, in order.
std::string long_record() {
  std::string record;
  for (int i = 0; record.size() < 300 * 1024; ++i) record += "line " + std::to_string(i) + '\n';
  return record;
}

TEST(WriteRecord, WritesAllOfALongRecord) {
  const std::string record = long_record();
  DrainedPipe pipe;
  EXPECT_EQ(write_record(pipe.write_end(), record), record.size());
  EXPECT_EQ(pipe.received(), record);
}

TEST(WriteRecord, GoesToTheStreamItNames) {
  const struct {
    StandardStream stream;
    int fd;
  } cases[] = {{StandardStream::kOutput, STDOUT_FILENO}, {StandardStream::kError, STDERR_FILENO}};
  const std::string record = long_record();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fd);
    DrainedPipe pipe;
    const int saved = ::dup(c.fd);
    ASSERT_GE(saved, 0);
    ::dup2(pipe.write_end().get(), c.fd);
    const std::size_t written = write_record(c.stream, record);
    ::dup2(saved, c.fd);
    ::close(saved);
    EXPECT_EQ(written, record.size());
    EXPECT_EQ(pipe.received(), record);
  }
}

TEST(WriteRecord, AGoneReaderIsAnErrorNotTheEnd) {
  prepare_standard_streams();  // writes to a pipe without reader fail instead of ending us
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const FileDescriptor write_end(ends[1]);
  ::close(ends[0]);
  EXPECT_EQ(write_record(write_end, "INFO:main:record\n"), 0u);
}

}  // namespace
}  // namespace os
