#pragma once

// HTTP(S) downloads for the update client, on libcurl.
//
// HTTPS with verified certificates and host names; plain HTTP only to loopback
// addresses (127.0.0.0/8, ::1, "localhost"). Every request has a hard byte
// limit: the transfer is aborted as soon as the body would exceed it. Connect
// and low-speed timeouts cut off a server that stalls or drips, and every
// request has a time limit of its own, whatever the speed: short and fixed for
// metadata, growing with the expected length for targets, so that a server
// that sends in bursts cannot keep a transfer going. No retries, no
// redirects. An optional deadline bounds the time of all transfers together.
//
// The requests of one Fetcher go over one connection to the server for as
// long as the server keeps it open, so that a series of requests (an update
// search) costs one TLS handshake and one load of the trusted certificate
// authorities. A body with an error status is read and dropped (within a
// small limit of its own) so that the connection can carry the next request;
// any other failure closes the connection, and the next request opens a
// fresh one. The connection is closed when the Fetcher goes.
//
// A Fetcher may be used by one thread at a time; separate Fetchers
// may run on separate threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace net {
class Easy;
}  // namespace net

namespace tuf {

// The defaults of FetcherOptions. A transfer slower than the low speed for
// that long is cut off; a metadata request may take kMetadataTimeLimit in
// all; a target of N bytes kTargetTimeBase plus N at kTargetFloorBytesPerSecond
// (a release of 30 MB about an hour).
inline constexpr long kConnectTimeoutSeconds = 30;
inline constexpr long kLowSpeedBytesPerSecond = 4 * 1024;
inline constexpr long kLowSpeedSeconds = 30;
inline constexpr std::chrono::milliseconds kMetadataTimeLimit = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kTargetTimeBase = std::chrono::seconds(60);
inline constexpr std::uint64_t kTargetFloorBytesPerSecond = 8 * 1024;

// What a request fetches; it decides the request's time limit.
enum class RequestKind {
  kMetadata,  // a metadata document: FetcherOptions::metadata_time_limit
  kTarget,    // a file whose length is known: a limit that grows with it
};

struct FetcherOptions {
  long connect_timeout_seconds = kConnectTimeoutSeconds;
  // A transfer slower than low_speed_bytes per second for low_speed_seconds
  // is aborted with SlowRetrievalError.
  long low_speed_bytes = kLowSpeedBytesPerSecond;
  long low_speed_seconds = kLowSpeedSeconds;
  // The time one request may take from its start to its last byte, however
  // fast it goes; beyond it the transfer is aborted with SlowRetrievalError.
  // Metadata: a fixed time. Targets: target_time_base plus the expected
  // length (the request's byte limit) at target_floor_bytes_per_second (0:
  // no limit for targets).
  std::chrono::milliseconds metadata_time_limit = kMetadataTimeLimit;
  std::chrono::milliseconds target_time_base = kTargetTimeBase;
  std::uint64_t target_floor_bytes_per_second = kTargetFloorBytesPerSecond;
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
  // When set and true, the program is ending: a transfer under way is
  // cancelled within a fraction of a second, and a fetch after it fails at
  // once without a request, both with DownloadError. Called on the fetching
  // thread, often; it must be cheap. A plain function: the program's answer
  // (os::stop_requested) is process-wide.
  bool (*cancelled)() noexcept = nullptr;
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
  // `kind` sets the request's time limit: for a target, `max_length` is its
  // expected length.
  virtual void fetch(const std::string& url, std::uint64_t max_length,
                     const std::function<void(std::string_view)>& sink, RequestKind kind);

  // The whole body as one string, within `max_length`.
  [[nodiscard]] std::string fetch_bytes(const std::string& url, std::uint64_t max_length,
                                        RequestKind kind);

  // The time limit of one request (see FetcherOptions); nothing for none.
  [[nodiscard]] std::optional<std::chrono::milliseconds> time_limit(RequestKind kind,
                                                                    std::uint64_t max_length) const;

 private:
  FetcherOptions options_;
  // The handle whose connection the next request reuses; made by the first
  // request, dropped (closing its connection) by a failed one.
  std::unique_ptr<net::Easy> easy_;
};

}  // namespace tuf
