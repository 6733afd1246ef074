#include "os/instance_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace os {
namespace {

namespace fs = std::filesystem;
using testsupport::mode_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::Umask;
using testsupport::write_file;

// A pipe whose ends close with it.
struct Pipe {
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    read_end = FileDescriptor(ends[0]);
    write_end = FileDescriptor(ends[1]);
  }
  FileDescriptor read_end, write_end;
};

// One byte from `fd`, or nothing at its end.
std::optional<char> read_byte(const FileDescriptor& fd) {
  char c = 0;
  ssize_t n = 0;
  do {
    n = ::read(fd.get(), &c, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return {};
  return c;
}

void write_byte(const FileDescriptor& fd, char c) {
  while (::write(fd.get(), &c, 1) < 0 && errno == EINTR) {
  }
}

// A process that takes the lock on `path`, says 'L' (or 'E' when it cannot)
// and holds the lock until it reads a byte, then ends. Killed and reaped when
// the object goes.
class Holder {
 public:
  explicit Holder(const fs::path& path) {
    pid_ = ::fork();
    if (pid_ == 0) {
      try {
        const InstanceLock lock(path);
        write_byte(to_parent_.write_end, 'L');
        (void)read_byte(from_parent_.read_end);
      } catch (...) {
        write_byte(to_parent_.write_end, 'E');
      }
      ::_exit(0);
    }
    to_parent_.write_end = FileDescriptor();
    locked_ = read_byte(to_parent_.read_end) == 'L';
  }
  ~Holder() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  [[nodiscard]] bool locked() const { return locked_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Ends the holder, by its own exit or by SIGKILL, and reaps it.
  void end(bool kill) {
    if (kill) {
      ::kill(pid_, SIGKILL);
    } else {
      write_byte(from_parent_.write_end, 'x');
    }
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  Pipe to_parent_, from_parent_;
  pid_t pid_ = -1;
  bool locked_ = false;
  bool reaped_ = false;
};

TEST(InstanceLock, AnotherProcessIsRefusedWithTheHoldersIdUntilTheHolderEnds) {
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "holder killed" : "holder exits");
    TempDir dir;
    const fs::path path = dir.path() / "morvane.lock";
    Holder holder(path);
    ASSERT_TRUE(holder.locked());
    EXPECT_EQ(read_file(path), std::to_string(holder.pid()) + "\n");
    try {
      const InstanceLock second(path);
      ADD_FAILURE() << "a second lock was taken";
    } catch (const LockHeldError& e) {
      EXPECT_EQ(e.holder(), holder.pid());
      EXPECT_EQ(e.file(), path);
      EXPECT_EQ(std::string(e.what()),
                path.string() + " is locked by process " + std::to_string(holder.pid()));
    }
    holder.end(kill);
    const InstanceLock after(path);
    EXPECT_EQ(read_file(path), std::to_string(::getpid()) + "\n");
  }
}

// The update script is started by the program and outlives it: a lock that
// went with it into the script would keep the new program from starting.
TEST(InstanceLock, IsNotInheritedByAChildThatOutlivesTheHolder) {
  TempDir dir;
  const fs::path path = dir.path() / "morvane.lock";
  Pipe report;
  const pid_t holder = ::fork();
  if (holder == 0) {
    try {
      const InstanceLock lock(path);
      // The child's end of `started` closes when it has run exec.
      Pipe started;
      const pid_t child = ::fork();
      if (child == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      started.write_end = FileDescriptor();
      (void)read_byte(started.read_end);
      const std::string text = std::to_string(child) + "\n";
      (void)!::write(report.write_end.get(), text.data(), text.size());
    } catch (...) {
    }
    ::_exit(0);
  }
  report.write_end = FileDescriptor();
  std::string text;
  while (const std::optional<char> c = read_byte(report.read_end)) text += *c;
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  ASSERT_FALSE(text.empty()) << "the holder could not start its child";
  const pid_t child = static_cast<pid_t>(std::stol(text));
  struct Kill {
    pid_t pid;
    ~Kill() { ::kill(pid, SIGKILL); }
  } kill_child{child};
  ASSERT_TRUE(testsupport::alive(child));

  EXPECT_NO_THROW(InstanceLock{path});
}

TEST(InstanceLock, WritesItsIdWholeIntoAFileOfItsOwnWithAnExactMode) {
  TempDir dir;
  const Umask umask(077);
  const fs::path path = dir.path() / "morvane.lock";
  write_file(path, "99999999999\nleft over\n");  // an earlier, longer text
  ::chmod(path.c_str(), 0600);
  const InstanceLock lock(path);
  EXPECT_EQ(read_file(path), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(mode_of(path), 0644U);
}

TEST(InstanceLock, NeverFollowsALinkNorWritesThroughASecondName) {
  TempDir dir;
  const fs::path target = dir.path() / "target";
  write_file(target, "precious\n");
  const unsigned mode = mode_of(target);
  const fs::path symlink = dir.path() / "by-symlink.lock";
  fs::create_symlink(target, symlink);
  try {
    const InstanceLock lock(symlink);
    ADD_FAILURE() << "a symbolic link was followed";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(e.path1(), symlink);
  }
  const fs::path hardlink = dir.path() / "by-hardlink.lock";
  fs::create_hard_link(target, hardlink);
  {
    const InstanceLock lock(hardlink);  // locked, yet written not at all
    EXPECT_EQ(read_file(target), "precious\n");
  }
  EXPECT_EQ(mode_of(target), mode);
  EXPECT_EQ(read_file(target), "precious\n");
}

TEST(InstanceLock, ReadsTheHoldersIdFromTheFilesFirstLine) {
  struct Case {
    const char* text;
    std::optional<long> pid;
  };
  const Case cases[] = {
      {"1234\n", 1234},
      {"1234", 1234},
      {"56\n4567", 56},
      {"", std::nullopt},
      {"\n", {}},
      {"0\n", {}},
      {"-5\n", {}},
      {"12a\n", {}},
      {" 12\n", {}},
      {"+12\n", {}},
      {"99999999999999999999\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_lock_holder(c.text), c.pid);
  }
}

}  // namespace
}  // namespace os
