// The fetcher against tests/support/http_server.py on 127.0.0.1: what reaches the
// caller of a well-behaved, a failing and a hostile server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_fixture.h"
#include "support/smtp_fixture.h"
#include "support/support.h"
#include "tuf/errors.h"
#include "tuf/fetcher.h"
#include "tuf/names.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using smtp_fixture::Pki;
using testsupport::read_file;
using testsupport::split_lines;
using testsupport::TempDir;

using http_fixture::HttpServer;

// Bytes as the server makes them: byte i is i % 251.
std::string pattern(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// Small timeouts, so that the cut-off cases end soon.
tuf::FetcherOptions quick_options() {
  tuf::FetcherOptions options;
  options.connect_timeout_seconds = 10;
  options.low_speed_bytes = 100;
  options.low_speed_seconds = 2;
  return options;
}

// The error a fetch ends with, as the caller sees it.
struct Failure {
  enum class Kind { kNone, kHttp, kTooLong, kSlow, kOther } kind = Kind::kNone;
  std::string message;
  long status = 0;
};

Failure fetch_failure(tuf::Fetcher& fetcher, const std::string& url, std::uint64_t max_length,
                      std::uint64_t* received = nullptr,
                      tuf::RequestKind kind = tuf::RequestKind::kTarget) {
  std::uint64_t bytes = 0;
  try {
    fetcher.fetch(
        url, max_length, [&](std::string_view chunk) { bytes += chunk.size(); }, kind);
  } catch (const tuf::DownloadHttpError& e) {
    return {Failure::Kind::kHttp, e.what(), e.status()};
  } catch (const tuf::DownloadLengthMismatchError& e) {
    if (received) *received = bytes;
    return {Failure::Kind::kTooLong, e.what()};
  } catch (const tuf::SlowRetrievalError& e) {
    return {Failure::Kind::kSlow, e.what()};
  } catch (const tuf::DownloadError& e) {
    return {Failure::Kind::kOther, e.what()};
  }
  if (received) *received = bytes;
  return {};
}

TEST(TufFetch, BodiesWithinTheLimitArriveWhole) {
  HttpServer server;
  tuf::Fetcher fetcher(quick_options());
  struct Case {
    std::string path;
    std::uint64_t max_length;
  };
  const Case cases[] = {
      {"/body/100000", 100000}, {"/body/1000", 5000}, {"/chunked/1000", 1000}, {"/body/0", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::size_t length = std::stoul(c.path.substr(c.path.rfind('/') + 1));
    EXPECT_EQ(fetcher.fetch_bytes(server.url(c.path), c.max_length, tuf::RequestKind::kMetadata),
              pattern(length));
  }
  EXPECT_EQ(
      fetcher.fetch_bytes(server.url("/body/10", "localhost"), 10, tuf::RequestKind::kMetadata),
      pattern(10));
}

TEST(TufFetch, BodiesOverTheLimitAreCutOff) {
  HttpServer server;
  tuf::Fetcher fetcher(quick_options());
  struct Case {
    std::string path;
    std::uint64_t max_length;
    std::string message;  // after the URL
  };
  const Case cases[] = {
      {"/body/1001", 1000, " announces 1001 bytes, more than the limit of 1000"},
      {"/announce/1000000000", 16384, " announces 1000000000 bytes, more than the limit of 16384"},
      {"/chunked/1001", 1000, " sent more than the limit of 1000 bytes"},
      {"/endless", 1 << 20, " sent more than the limit of 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::uint64_t received = 0;
    const Failure failure = fetch_failure(fetcher, server.url(c.path), c.max_length, &received);
    EXPECT_EQ(failure.kind, Failure::Kind::kTooLong);
    EXPECT_EQ(failure.message, server.url(c.path) + c.message);
    EXPECT_LE(received, c.max_length);
  }
}

TEST(TufFetch, EndlessHeadersAreCutOff) {
  HttpServer server;
  tuf::Fetcher fetcher(quick_options());
  const Failure failure = fetch_failure(fetcher, server.url("/headers"), 1000);
  EXPECT_EQ(failure.kind, Failure::Kind::kOther);
  EXPECT_EQ(failure.message, server.url("/headers") + " sent more than 262144 bytes of headers");
}

TEST(TufFetch, StatusesAreToldApartAndRedirectsNotFollowed) {
  HttpServer server;
  tuf::Fetcher fetcher(quick_options());
  std::vector<std::string> expected_requests;
  for (const long status : {403L, 404L, 500L, 302L, 204L}) {
    SCOPED_TRACE(status);
    const std::string path = "/status/" + std::to_string(status);
    expected_requests.push_back("GET " + path);
    const Failure failure = fetch_failure(fetcher, server.url(path), 1000);
    if (status == 204) {
      EXPECT_EQ(failure.kind, Failure::Kind::kNone);
      continue;
    }
    EXPECT_EQ(failure.kind, Failure::Kind::kHttp);
    EXPECT_EQ(failure.status, status);
    EXPECT_EQ(failure.message,
              server.url(path) + " answered with HTTP status " + std::to_string(status));
  }
  // One request each: no retry, no redirect followed.
  EXPECT_EQ(server.requests(), expected_requests);
}

TEST(TufFetch, RequestPathsArriveAsBuilt) {
  HttpServer server;
  tuf::Fetcher fetcher(quick_options());
  for (const std::string& path : {"/echo/" + tuf::target_url_path("a/../../x", "ab"),
                                  "/echo/" + tuf::versioned_metadata_path(2, "../?#%2F")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fetcher.fetch_bytes(server.url(path), 1000, tuf::RequestKind::kMetadata), path);
  }
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET /echo/a/%2E%2E/%2E%2E/ab.x",
                                                         "GET /echo/2...%2F%3F%23%252F.json"}));
}

TEST(TufFetch, SlowAndSilentServersAreCutOff) {
  HttpServer server;
  tuf::Fetcher fetcher(quick_options());
  for (const std::string& path : std::vector<std::string>{"/drip/1000", "/silent"}) {
    SCOPED_TRACE(path);
    const Failure failure = fetch_failure(fetcher, server.url(path), 1000);
    EXPECT_EQ(failure.kind, Failure::Kind::kSlow) << failure.message;
    const std::string start = "fetching " + server.url(path) + " timed out: ";
    EXPECT_EQ(failure.message.substr(0, start.size()), start);
  }
}

// The deadline ends a transfer that neither stalls nor breaks a limit, and
// after it nothing is asked for at all.
TEST(TufFetch, TheDeadlineEndsEveryTransfer) {
  HttpServer server;
  tuf::FetcherOptions options = quick_options();
  options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  tuf::Fetcher fetcher(options);
  const std::string url = server.url("/endless");
  const Failure cut = fetch_failure(fetcher, url, std::uint64_t{1} << 40);
  EXPECT_EQ(cut.kind, Failure::Kind::kSlow) << cut.message;
  const std::string given_up =
      "fetching " + url + " was given up: the time limit for the transfers ran out (";
  EXPECT_EQ(cut.message.substr(0, given_up.size()), given_up);

  const Failure after = fetch_failure(fetcher, server.url("/body/10"), 1000);
  EXPECT_EQ(after.kind, Failure::Kind::kSlow);
  EXPECT_EQ(after.message, "not fetching " + server.url("/body/10") +
                               ": the time limit for the transfers ran out");
  EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /endless"});
}

// A stop request cancels a transfer under way within moments, however long
// it could still go on, and no request is made after it.
std::atomic<bool> stop_for_test{false};

TEST(TufFetch, ACancelledTransferEndsAtOnce) {
  HttpServer server;
  tuf::FetcherOptions options = quick_options();
  std::atomic<bool>& stop = stop_for_test;
  options.cancelled = []() noexcept { return stop_for_test.load(); };
  tuf::Fetcher fetcher(options);
  const std::string url = server.url("/endless");
  std::thread stopper([&stop]() {
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  const Failure cut = fetch_failure(fetcher, url, std::uint64_t{1} << 40);
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_EQ(cut.kind, Failure::Kind::kOther) << cut.message;
  EXPECT_EQ(cut.message, "fetching " + url + " was cancelled: the program is ending");
  EXPECT_LT(took, 3s);

  const Failure after = fetch_failure(fetcher, server.url("/body/10"), 1000);
  EXPECT_EQ(after.message, "not fetching " + server.url("/body/10") + ": the program is ending");
  EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /endless"});
}

// However well a server keeps a transfer going, each request has a time
// limit of its own: fixed for metadata, growing with the expected length for
// a target. The server holds each answer of a served file 1.5 s.
TEST(TufFetch, EveryRequestHasATimeLimitOfItsOwn) {
  TempDir dir;
  testsupport::write_file(dir.path() / "file", "0123456789");
  HttpServer server({.serve_dir = dir.path(), .delay_ms = 1500});
  tuf::FetcherOptions options = quick_options();
  options.low_speed_seconds = 10;
  options.metadata_time_limit = 300ms;
  options.target_time_base = 300ms;
  options.target_floor_bytes_per_second = 1000;
  tuf::Fetcher fetcher(options);
  using tuf::RequestKind;
  struct Case {
    const char* name;
    std::string path;
    std::uint64_t max_length;
    RequestKind kind;
    std::string given_up;  // why, as the message says; empty: fetched
  };
  const Case cases[] = {
      {"metadata", "/files/file", 1000000, RequestKind::kMetadata,
       "it took longer than the 300 ms allowed for a metadata file"},
      {"an endless metadata file", "/endless", std::uint64_t{1} << 40, RequestKind::kMetadata,
       "it took longer than the 300 ms allowed for a metadata file"},
      {"a small target", "/files/file", 10, RequestKind::kTarget,
       "it took longer than the 310 ms allowed for 10 bytes"},
      {"an endless target", "/endless", 1000, RequestKind::kTarget, ""},
      {"a larger target", "/files/file", 10000, RequestKind::kTarget, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t received = 0;
    const Failure failure =
        fetch_failure(fetcher, server.url(c.path), c.max_length, &received, c.kind);
    if (c.path == "/endless" && c.kind == RequestKind::kTarget) {
      // Within its limit, an endless body ends at the byte limit.
      EXPECT_EQ(failure.kind, Failure::Kind::kTooLong) << failure.message;
      continue;
    }
    if (c.given_up.empty()) {
      EXPECT_EQ(failure.kind, Failure::Kind::kNone) << failure.message;
      EXPECT_EQ(received, 10u);
      continue;
    }
    EXPECT_EQ(failure.kind, Failure::Kind::kSlow) << failure.message;
    const std::string start =
        "fetching " + server.url(c.path) + " was given up: " + c.given_up + " (";
    EXPECT_EQ(failure.message.substr(0, start.size()), start) << failure.message;
  }
}

TEST(TufFetch, AnExceptionFromTheSinkStopsTheTransfer) {
  HttpServer server;
  tuf::Fetcher fetcher(quick_options());
  struct Full {};
  int calls = 0;
  // The body never ends and the limit is far away: only the abort ends it.
  EXPECT_THROW(fetcher.fetch(
                   server.url("/endless"), std::uint64_t{1} << 40,
                   [&](std::string_view) {
                     ++calls;
                     throw Full{};
                   },
                   tuf::RequestKind::kTarget),
               Full);
  EXPECT_EQ(calls, 1);
}

TEST(TufFetch, ARefusedConnectionIsADownloadError) {
  // A port that was free a moment ago.
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::close(socket);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";

  tuf::Fetcher fetcher(quick_options());
  const Failure failure = fetch_failure(fetcher, url, 1000);
  EXPECT_EQ(failure.kind, Failure::Kind::kOther);
  const std::string start = "fetching " + url + " failed: Couldn't connect to server";
  EXPECT_EQ(failure.message.substr(0, start.size()), start);
}

// The requests of one fetcher share one HTTPS connection for as long as the
// server keeps it open, those answered with an error status included; a
// transfer that fails, or a server that closes, costs one new connection and
// nothing else.
TEST(TufFetch, OneConnectionCarriesTheRequestsOfAFetcher) {
  TempDir dir;
  Pki pki(dir.path());
  const fs::path served = dir.path() / "served";
  fs::create_directories(served);
  testsupport::write_file(served / "file", pattern(1000));
  testsupport::write_file(served / "cut", pattern(100000));
  HttpServer server({.pki = &pki, .serve_dir = served, .keep_alive = true, .cut_once = "cut"});
  tuf::FetcherOptions options = quick_options();
  options.ca_file = pki.cert("ca").string();
  tuf::Fetcher fetcher(options);
  using Kind = Failure::Kind;
  struct Step {
    const char* name;
    std::string path;
    std::uint64_t max_length;  // for a body that arrives, its length
    Kind kind;
    std::size_t connections;  // accepted by the server once the step is done
  };
  const Step steps[] = {
      {"a body", "/body/1000", 1000, Kind::kNone, 1},
      {"a short error page", "/status/404", 1000, Kind::kHttp, 1},
      {"a longer error page", "/error-body/60000", 1000, Kind::kHttp, 1},
      {"a served file", "/files/file", 1000, Kind::kNone, 1},
      {"an error page too long to read", "/error-body/100000", 1000, Kind::kHttp, 1},
      {"after it", "/body/10", 10, Kind::kNone, 2},
      {"a body over the limit", "/body/1001", 1000, Kind::kTooLong, 2},
      {"after it", "/body/10", 10, Kind::kNone, 3},
      {"a connection that breaks", "/files/cut", 100000, Kind::kOther, 3},
      {"after it", "/files/cut", 100000, Kind::kNone, 4},
      {"a response that closes its connection", "/chunked/100", 100, Kind::kNone, 4},
      {"after it", "/body/10", 10, Kind::kNone, 5},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name + (" " + step.path));
    std::uint64_t received = 0;
    const std::string url = server.url(step.path, "localhost");
    const Failure failure = fetch_failure(fetcher, url, step.max_length, &received);
    EXPECT_EQ(failure.kind, step.kind) << failure.message;
    if (step.kind == Kind::kNone) {
      EXPECT_EQ(received, step.max_length);
    }
    if (step.kind == Kind::kHttp) {
      EXPECT_EQ(failure.status, 404);
      EXPECT_EQ(failure.message, url + " answered with HTTP status 404");
    }
    if (step.kind == Kind::kOther) {
      const std::string start = "fetching " + url + " failed: ";
      EXPECT_EQ(failure.message.substr(0, start.size()), start) << failure.message;
    }
    EXPECT_EQ(server.connections(), step.connections);
  }
}

TEST(TufFetch, HttpsNeedsATrustedCertificateForTheHost) {
  TempDir dir;
  Pki pki(dir.path());
  pki.make_server("elsewhere", "ca", "DNS:elsewhere.test");
  struct Case {
    const char* name;
    std::string cert;
    bool trust_ca;
    bool fetched;
  };
  const Case cases[] = {
      {"trusted", "localhost", true, true},
      {"unknown authority", "localhost", false, false},
      {"other host name", "elsewhere", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server({.pki = &pki, .cert = c.cert, .serve_dir = {}});
    tuf::FetcherOptions options = quick_options();
    if (c.trust_ca) options.ca_file = pki.cert("ca").string();
    tuf::Fetcher fetcher(options);
    const Failure failure = fetch_failure(fetcher, server.url("/body/10"), 10);
    if (c.fetched) {
      EXPECT_EQ(failure.kind, Failure::Kind::kNone) << failure.message;
      EXPECT_EQ(
          fetcher.fetch_bytes(server.url("/body/10", "localhost"), 10, tuf::RequestKind::kMetadata),
          pattern(10));
    } else {
      EXPECT_EQ(failure.kind, Failure::Kind::kOther) << failure.message;
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

}  // namespace
