#pragma once

// HTTP(S) downloads for the update client, on libcurl.
//
// HTTPS with verified certificates and host names; plain HTTP only to loopback
// addresses (127.0.0.0/8, ::1, "localhost"). Every request has a hard byte
// limit: the transfer is aborted as soon as the body would exceed it. Connect
// and low-speed timeouts cut off a server that stalls or drips. No retries, no
// redirects. An optional deadline bounds the time of all transfers together.
// A Fetcher may be used by one thread at a time; separate Fetchers
// may run on separate threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tuf {

struct FetcherOptions {
  long connect_timeout_seconds = 30;
  // A transfer slower than low_speed_bytes per second for low_speed_seconds
  // is aborted with SlowRetrievalError.
  long low_speed_bytes = 1024;
  long low_speed_seconds = 30;
  // PEM file with the certificate authorities to trust instead of the
  // system's; empty for the system's.
  std::string ca_file;
  // When set, the end of every transfer of this fetcher, whatever its speed:
  // a transfer under way at that moment is aborted, and a fetch after it
  // fails at once without a request, both with SlowRetrievalError. Bounds
  // the total time of a series of requests.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // What the deadline is, in the words of the errors it causes.
  std::string deadline_name = "the time limit for the transfers";
};

class Fetcher {
 public:
  explicit Fetcher(FetcherOptions options = {});
  virtual ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // Streams the body of `url` to `sink` chunk by chunk. Throws
  // DownloadLengthMismatchError when the body is longer than `max_length`,
  // DownloadHttpError for a non-2xx status, SlowRetrievalError on a timeout,
  // DownloadError for everything else (including a refused URL scheme or
  // host). An exception thrown by `sink` aborts the transfer and propagates.
  virtual void fetch(const std::string& url, std::uint64_t max_length,
                     const std::function<void(std::string_view)>& sink);

  // The whole body as one string, within `max_length`.
  [[nodiscard]] std::string fetch_bytes(const std::string& url, std::uint64_t max_length);

 private:
  FetcherOptions options_;
};

}  // namespace tuf
