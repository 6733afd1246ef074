#include "tuf/fetcher.h"

#include <string>

#include <gtest/gtest.h>

#include "tuf/errors.h"

namespace tuf {
namespace {

// URLs refused before any connection is made: the checks look at the URL
// alone, so these need no server (192.0.2.1 is a documentation address that
// nothing answers).
TEST(Fetcher, RefusesUrlsBeforeConnecting) {
  struct Case {
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {"http://192.0.2.1/1.root.json",
       "refusing http://192.0.2.1/1.root.json: plain HTTP is allowed only to loopback addresses"},
      {"http://user:secret@192.0.2.1/x",
       "refusing http://192.0.2.1/x: plain HTTP is allowed only to loopback addresses"},
      {"HTTP://example.org/x",
       "refusing HTTP://example.org/x: plain HTTP is allowed only to loopback addresses"},
      {"http://127.0.0.1.example.org/x",
       "refusing http://127.0.0.1.example.org/x: plain HTTP is allowed only to loopback "
       "addresses"},
      {"http://localhost.example.org/x",
       "refusing http://localhost.example.org/x: plain HTTP is allowed only to loopback "
       "addresses"},
      {"http://[::ffff:192.0.2.1]/x",
       "refusing http://[::ffff:192.0.2.1]/x: plain HTTP is allowed only to loopback addresses"},
      {"http://[2001:db8::1]/x",
       "refusing http://[2001:db8::1]/x: plain HTTP is allowed only to loopback addresses"},
      {"file:///etc/passwd",
       "refusing file:///etc/passwd: only https and http URLs can be fetched"},
      {"ftp://127.0.0.1/x", "refusing ftp://127.0.0.1/x: only https and http URLs can be fetched"},
      {"gopher://127.0.0.1/x",
       "refusing gopher://127.0.0.1/x: only https and http URLs can be fetched"},
      {"127.0.0.1/x", "refusing 127.0.0.1/x: not a valid URL"},
      {"http://127.0.0.1/a b", "refusing http://127.0.0.1/a b: not a valid URL"},
      {"http://127.0.0.1/\n", "refusing http://127.0.0.1/%0A: not a valid URL"},
  };
  Fetcher fetcher;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      fetcher.fetch(
          c.url, 100, [](std::string_view) { ADD_FAILURE() << "got a body"; },
          RequestKind::kTarget);
      ADD_FAILURE() << "fetched";
    } catch (const DownloadHttpError& e) {
      ADD_FAILURE() << "reached a server: " << e.what();
    } catch (const SlowRetrievalError& e) {
      ADD_FAILURE() << "tried to connect: " << e.what();
    } catch (const DownloadError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace tuf
