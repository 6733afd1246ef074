#include "proc/lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace proc {
namespace {

// Hands out the chunks in order, never more than one chunk per read, so that
// a case controls where the reader's buffer boundaries fall.
ByteSource chunks_of(std::vector<std::string> chunks) {
  return [chunks = std::move(chunks), index = std::size_t{0}, offset = std::size_t{0}](
             char* buffer, std::size_t size) mutable -> std::size_t {
    while (index < chunks.size() && offset == chunks[index].size()) {
      ++index;
      offset = 0;
    }
    if (index == chunks.size()) return 0;
    std::size_t count = std::min(size, chunks[index].size() - offset);
    std::memcpy(buffer, chunks[index].data() + offset, count);
    offset += count;
    return count;
  };
}

struct Line {
  std::string text;
  bool truncated;
  bool operator==(const Line&) const = default;
};

void PrintTo(const Line& line, std::ostream* out) {
  *out << testing::PrintToString(line.text) << (line.truncated ? " (truncated)" : "");
}

std::vector<Line> read_all(LineReader& reader) {
  std::vector<Line> lines;
  std::string text;
  bool truncated = false;
  while (reader.next(text, truncated)) lines.push_back({text, truncated});
  return lines;
}

TEST(LineReader, SplitsAtEveryKindOfLineEnd) {
  const std::string mebibyte(1024 * 1024, 'm');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t max_line;
    std::vector<Line> expected;
  };
  const Case cases[] = {
      {"empty stream", {}, 100, {}},
      {"LF", {"a\nbc\n"}, 100, {{"a", false}, {"bc", false}}},
      {"CR LF", {"a\r\nbc\r\n"}, 100, {{"a", false}, {"bc", false}}},
      {"lone CR", {"a\rbc\r"}, 100, {{"a", false}, {"bc", false}}},
      {"CR at a buffer boundary, LF after it", {"a\r", "\nb\n"}, 100, {{"a", false}, {"b", false}}},
      {"CR at a buffer boundary, text after it", {"a\r", "b\n"}, 100, {{"a", false}, {"b", false}}},
      {"CR CR LF", {"a\r\r\n"}, 100, {{"a", false}, {"", false}}},
      {"empty lines",
       {"\n\r\n\r", "\n", "\n"},
       100,
       {{"", false}, {"", false}, {"", false}, {"", false}}},
      {"last line without an end", {"a\nb", "c"}, 100, {{"a", false}, {"bc", false}}},
      {"a line in many chunks", {"ab", "cd", "e\n"}, 100, {{"abcde", false}}},
      {"a 1 MiB line",
       {mebibyte + "\n", "x"},
       LineReader::kDefaultMaxLine,
       {{mebibyte, false}, {"x", false}}},
      {"exactly max_line", {"abcd\n", "abcd"}, 4, {{"abcd", false}, {"abcd", false}}},
      {"over-long line, then a normal one", {"abcdefgh\nxy\n"}, 4, {{"abcd", true}, {"xy", false}}},
      {"over-long line cut at a chunk end",
       {"abcd", "e\r", "\nxy"},
       4,
       {{"abcd", true}, {"xy", false}}},
      {"over-long last line without an end", {"abcdefg"}, 4, {{"abcd", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineReader reader(chunks_of(c.chunks), c.max_line);
    EXPECT_EQ(read_all(reader), c.expected);
  }
}

TEST(LineReader, KeepsMemoryBoundedOnAnEndlessLine) {
  std::size_t handed_out = 0;
  const std::size_t stream_size = 64 * 1024 * 1024;
  LineReader reader(
      [&](char* buffer, std::size_t size) {
        std::size_t count = std::min(size, stream_size - handed_out);
        std::memset(buffer, 'z', count);
        handed_out += count;
        return count;
      },
      1024);
  std::string line;
  bool truncated = false;
  ASSERT_TRUE(reader.next(line, truncated));
  EXPECT_EQ(line, std::string(1024, 'z'));
  EXPECT_TRUE(truncated);
  EXPECT_FALSE(reader.next(line, truncated));
  EXPECT_EQ(handed_out, stream_size);
  EXPECT_LE(line.capacity(), 4096u);
}

TEST(LineReader, PassesOnErrorsOfTheSource) {
  LineReader reader(
      [](char*, std::size_t) -> std::size_t { throw std::runtime_error("source failed"); });
  std::string line;
  bool truncated = false;
  EXPECT_THROW((void)reader.next(line, truncated), std::runtime_error);
}

TEST(TailDrain, KeepsTheLastLinesWithinBothBounds) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t max_lines;
    std::size_t max_bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing", {}, 20, 4096, ""},
      {"fewer lines than the bound", {"one\r\ntwo\n"}, 20, 4096, "one\ntwo"},
      {"line bound", {"l1\nl2\nl3\nl4\n"}, 2, 4096, "l3\nl4"},
      {"byte bound counts the separators", {"aaaa\nbbbb\ncccc\n"}, 20, 9, "bbbb\ncccc"},
      {"byte bound one short", {"aaaa\nbbbb\ncccc\n"}, 20, 8, "cccc"},
      {"over-long line is cut to the byte bound",
       {std::string(10000, 'x') + "\nend"},
       20,
       16,
       "end"},
      {"over-long last line", {"ab\n" + std::string(10000, 'x')}, 20, 16, std::string(16, 'x')},
      {"empty lines count", {"a\n\n\n"}, 2, 4096, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TailDrain drain(chunks_of(c.chunks), c.max_lines, c.max_bytes);
    EXPECT_EQ(drain.finish(), c.expected);
    EXPECT_EQ(drain.finish(), c.expected);
  }
}

TEST(TailDrain, RethrowsAnErrorOfTheSourceFromFinish) {
  TailDrain drain([](char*, std::size_t) -> std::size_t { throw std::runtime_error("gone"); }, 20,
                  4096);
  EXPECT_THROW((void)drain.finish(), std::runtime_error);
}

}  // namespace
}  // namespace proc
