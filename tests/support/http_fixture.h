#pragma once

// tests/support/http_server.py as a test's own server on 127.0.0.1: plain HTTP, or
// HTTPS with a certificate of a test PKI, optionally serving a directory as
// /files/… or below another path. Include after smtp_fixture.h and support.h; needs
// MORVANE_TESTS_DIR.

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "smtp_fixture.h"
#include "support.h"

namespace http_fixture {

// One running server until the object goes; it also ends by itself after 100
// s, so a crashed test leaves nothing behind. Its own files (ready file,
// request log, output) lie in a directory of its own. Not thread-safe.
class HttpServer {
 public:
  struct Options {
    const smtp_fixture::Pki* pki = nullptr;  // HTTPS with pki->cert(cert) when set
    std::string cert = "localhost";
    std::filesystem::path serve_dir;  // served read-only as /files/… when set
    // … or below this path instead (beginning and ending with '/').
    std::string serve_prefix{};
    // Requests for served files: the first fail_first answered with 503, each
    // held delay_ms before its answer, each also logged as "END <path>" just
    // before its answer goes out when log_ends.
    int fail_first = 0;
    int delay_ms = 0;
    bool log_ends = false;
    // Responses of known length leave their connection open for the next
    // request.
    bool keep_alive = false;
    // The first request for a served file whose path holds this text gets
    // half its body, then its connection is closed.
    std::string cut_once{};
    // Requests for served files whose path holds `hold` are answered only
    // once `hold_until` exists.
    std::string hold{};
    std::filesystem::path hold_until{};
  };

  HttpServer() : HttpServer(Options{}) {}
  explicit HttpServer(const Options& options) : https_(options.pki != nullptr) {
    namespace fs = std::filesystem;
    using testsupport::read_file;
    const fs::path ready = dir_.path() / "ready";
    std::vector<std::string> argv = {
        smtp_fixture::kPython, std::string(MORVANE_TESTS_DIR) + "/support/http_server.py",
        "--ready-file",        ready.string(),
        "--request-log",       log().string(),
        "--connection-log",    connection_log().string(),
        "--lifetime",          "100"};
    if (options.pki != nullptr) {
      argv.insert(argv.end(), {"--cert", options.pki->cert(options.cert).string(), "--key",
                               options.pki->key(options.cert).string()});
    }
    if (!options.serve_dir.empty()) {
      argv.insert(argv.end(), {"--serve-dir", options.serve_dir.string()});
    }
    if (!options.serve_prefix.empty()) {
      argv.insert(argv.end(), {"--serve-prefix", options.serve_prefix});
    }
    if (options.fail_first > 0) {
      argv.insert(argv.end(), {"--fail-first", std::to_string(options.fail_first)});
    }
    if (options.delay_ms > 0) {
      argv.insert(argv.end(), {"--delay-ms", std::to_string(options.delay_ms)});
    }
    if (options.log_ends) argv.push_back("--log-ends");
    if (options.keep_alive) argv.push_back("--keep-alive");
    if (!options.cut_once.empty()) argv.insert(argv.end(), {"--cut-once", options.cut_once});
    if (!options.hold.empty()) {
      argv.insert(argv.end(),
                  {"--hold", options.hold, "--hold-until", options.hold_until.string()});
    }
    child_ = std::make_unique<smtp_fixture::Subprocess>(argv, dir_.path() / "server.out");
    for (int i = 0; i < 1500 && !fs::exists(ready); ++i) {
      if (child_->exited()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!fs::exists(ready)) {
      throw std::runtime_error("the HTTP server did not start: " +
                               read_file(dir_.path() / "server.out"));
    }
    port_ = std::stol(read_file(ready));
  }

  // The address of `path` (starting with '/') on this server: https when it
  // was started with a certificate.
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return std::string(https_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_) +
           path;
  }
  // "GET <path>" for every request so far, in order (and "END <path>" lines
  // with log_ends).
  std::vector<std::string> requests() const {
    return testsupport::split_lines(testsupport::read_file(log()));
  }

  // The TCP connections the server has accepted so far.
  std::size_t connections() const {
    return testsupport::split_lines(testsupport::read_file(connection_log())).size();
  }

 private:
  std::filesystem::path log() const { return dir_.path() / "requests.log"; }
  std::filesystem::path connection_log() const { return dir_.path() / "connections.log"; }

  testsupport::TempDir dir_;
  std::unique_ptr<smtp_fixture::Subprocess> child_;
  long port_ = 0;
  bool https_ = false;
};

}  // namespace http_fixture
