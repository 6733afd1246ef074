#include "tuf/fetcher.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <string>

#include <curl/curl.h>
#include <fmt/format.h>

#include "net/address.h"
#include "net/curl.h"
#include "tuf/errors.h"

namespace tuf {
namespace {

// A server may send at most this much header data for one request. libcurl
// bounds each header line; this bounds their number.
constexpr std::uint64_t kMaxHeaderBytes = 256 * 1024;

// Less time than this before a deadline counts as none: libcurl's clock may
// end a transfer a little before ours says the deadline has come.
constexpr std::chrono::milliseconds kDeadlineSlack(100);

// The most of a body with an error status (a 404 page) that is read and
// dropped so that its connection can carry the next request; a longer one
// is cut off, and its connection closed.
constexpr std::uint64_t kMaxErrorBodyBytes = 64 * 1024;

// libcurl's receive buffer, and so the largest chunk a sink is given: larger
// than its default of 16 KiB, so that a large download takes fewer system
// calls.
constexpr long kReceiveBufferBytes = 256 * 1024;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

[[noreturn]] void raise_download_error(const std::string& message) {
  throw DownloadError(message);
}

// The URL as error messages show it: without user name and password, control
// characters encoded.
std::string printable_url(std::string_view url) {
  std::string shown(url);
  const std::size_t scheme_end = shown.find("://");
  if (scheme_end != std::string::npos) {
    const std::size_t authority = scheme_end + 3;
    const std::size_t authority_end = shown.find_first_of("/?#", authority);
    const std::size_t at = shown.rfind(
        '@', authority_end == std::string::npos ? std::string::npos : authority_end - 1);
    if (at != std::string::npos && at >= authority) shown.erase(authority, at + 1 - authority);
  }
  std::string out;
  for (const char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("%{:02X}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  CurlString owned(text);
  return std::string(owned.get());
}

#ifdef CURL_WRITEFUNC_ERROR
constexpr std::size_t kAbort = CURL_WRITEFUNC_ERROR;
#else
constexpr std::size_t kAbort = static_cast<std::size_t>(-1);
#endif

// What the callbacks share with fetch(). The callbacks run inside libcurl's
// C frames and never throw: they record why they stopped the transfer, and
// fetch() turns that into an exception after curl_easy_perform returns.
struct Transfer {
  enum class Stop { kNo, kHttpStatus, kAnnouncedTooLong, kTooLong, kHeadersTooLong, kSink };

  CURL* handle = nullptr;
  std::uint64_t max_length = 0;
  bool (*cancelled)() noexcept = nullptr;
  bool was_cancelled = false;
  const std::function<void(std::string_view)>* sink = nullptr;

  std::uint64_t header_bytes = 0;
  std::uint64_t received = 0;
  std::uint64_t dropped = 0;  // of a body with an error status
  bool status_checked = false;
  long status = 0;
  curl_off_t announced = -1;
  Stop stop = Stop::kNo;
  std::exception_ptr sink_error;

  // Looks at the final response's status and Content-Length before any of
  // its body is passed on. False when the transfer must stop. A response
  // with an error status goes on only for its body to be dropped.
  bool check_response() {
    if (status_checked) return stop == Stop::kNo || stop == Stop::kHttpStatus;
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
    // Not the final response yet: an interim one (1xx), or none at all.
    if (status < 200) return true;
    status_checked = true;
    const bool length_known =
        curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced >= 0;
    if (status > 299) {
      stop = Stop::kHttpStatus;
      return !length_known || static_cast<std::uint64_t>(announced) <= kMaxErrorBodyBytes;
    }
    if (length_known && static_cast<std::uint64_t>(announced) > max_length) {
      stop = Stop::kAnnouncedTooLong;
      return false;
    }
    return true;
  }
};

// Called by libcurl about once a second while a transfer idles and after
// each chunk: a non-zero result aborts it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->cancelled == nullptr || !transfer->cancelled()) return 0;
  transfer->was_cancelled = true;
  return 1;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  transfer->header_bytes += n;
  if (transfer->header_bytes > kMaxHeaderBytes) {
    transfer->stop = Transfer::Stop::kHeadersTooLong;
    return kAbort;
  }
  const std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    if (!transfer->check_response()) return kAbort;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!transfer->check_response()) return kAbort;
  if (transfer->stop == Transfer::Stop::kHttpStatus) {
    if (n > kMaxErrorBodyBytes - transfer->dropped) return kAbort;
    transfer->dropped += n;
    return n;
  }
  if (n > transfer->max_length - transfer->received) {
    transfer->stop = Transfer::Stop::kTooLong;
    return kAbort;
  }
  transfer->received += n;
  if (n == 0) return 0;
  try {
    (*transfer->sink)(std::string_view(data, n));
  } catch (...) {
    transfer->sink_error = std::current_exception();
    transfer->stop = Transfer::Stop::kSink;
    return kAbort;
  }
  return n;
}

// Leaves a Fetcher's handle clean when fetch() returns or throws: its
// options back to the defaults (none of them pointing into the finished
// call) when the transfer left its connection fit for the next request, the
// handle and its connection gone otherwise.
class HandleAfterTransfer {
 public:
  explicit HandleAfterTransfer(std::unique_ptr<net::Easy>& easy) : easy_(easy) {}
  ~HandleAfterTransfer() {
    if (!easy_) return;
    if (reusable_) {
      try {
        easy_->reset();
        return;
      } catch (const DownloadError&) {
        // Dropped below: the next request makes a handle of its own.
      }
    }
    easy_.reset();
  }
  HandleAfterTransfer(const HandleAfterTransfer&) = delete;
  HandleAfterTransfer& operator=(const HandleAfterTransfer&) = delete;

  void mark_reusable() { reusable_ = true; }

 private:
  std::unique_ptr<net::Easy>& easy_;
  bool reusable_ = false;
};

}  // namespace

Fetcher::Fetcher(FetcherOptions options) : options_(std::move(options)) {}

Fetcher::~Fetcher() = default;

std::optional<std::chrono::milliseconds> Fetcher::time_limit(RequestKind kind,
                                                             std::uint64_t max_length) const {
  if (kind == RequestKind::kMetadata) return options_.metadata_time_limit;
  const std::uint64_t floor = options_.target_floor_bytes_per_second;
  if (floor == 0) return std::nullopt;
  // In floating point: a byte limit near 2^64 must not overflow.
  const double ms = static_cast<double>(options_.target_time_base.count()) +
                    1000.0 * static_cast<double>(max_length) / static_cast<double>(floor);
  constexpr double kMaxMs = static_cast<double>(std::numeric_limits<long>::max() / 2);
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::min(ms, kMaxMs)));
}

void Fetcher::fetch(const std::string& url, std::uint64_t max_length,
                    const std::function<void(std::string_view)>& sink, RequestKind kind) {
  const std::string shown = printable_url(url);

  // The URL is checked with libcurl's own parser, and the parsed form is what
  // the transfer uses, so the host checked is the host connected to.
  UrlHandle parsed(curl_url());
  if (!parsed) throw DownloadError("out of memory for a URL");
  // Any scheme parses, whatever protocols this libcurl was built with, so
  // that the refusal below names the reason.
  const CURLUcode parse_code =
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (parse_code != CURLUE_OK) {
    throw DownloadError(fmt::format("refusing {}: not a valid URL", shown));
  }
  const std::string scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  if (scheme != "https" && scheme != "http") {
    throw DownloadError(fmt::format("refusing {}: only https and http URLs can be fetched", shown));
  }
  const bool loopback = net::is_loopback_host(url_part(parsed.get(), CURLUPART_HOST));
  if (scheme == "http" && !loopback) {
    throw DownloadError(
        fmt::format("refusing {}: plain HTTP is allowed only to loopback addresses", shown));
  }

  if (options_.cancelled != nullptr && options_.cancelled()) {
    throw DownloadError(fmt::format("not fetching {}: the program is ending", shown));
  }

  // The time this transfer may take, in milliseconds (0: no limit, as for
  // libcurl): the request's own limit or what is left until the deadline of
  // all transfers, whichever ends first.
  const auto start = std::chrono::steady_clock::now();
  const std::optional<std::chrono::milliseconds> request_limit = time_limit(kind, max_length);
  std::optional<std::chrono::milliseconds> allowed = request_limit;
  if (options_.deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*options_.deadline - start);
    if (left < kDeadlineSlack) {
      throw SlowRetrievalError(
          fmt::format("not fetching {}: {} ran out", shown, options_.deadline_name));
    }
    if (!allowed || left < *allowed) allowed = left;
  }
  long time_left_ms = 0;
  if (allowed) {
    time_left_ms = static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(
        allowed->count(), 1, std::numeric_limits<long>::max()));
  }

  if (!easy_) easy_ = std::make_unique<net::Easy>(&raise_download_error);
  HandleAfterTransfer after(easy_);
  net::Easy& easy = *easy_;
  Transfer transfer;
  transfer.handle = easy.get();
  transfer.max_length = max_length;
  transfer.sink = &sink;

  easy.set(CURLOPT_CURLU, parsed.get(), "CURLU");
  easy.allow_protocols("https,http", CURLPROTO_HTTPS | CURLPROTO_HTTP);
  easy.set(CURLOPT_FOLLOWLOCATION, 0L, "FOLLOWLOCATION");
  easy.set_up_tls({.ca_file = options_.ca_file});
  // A proxy from the environment is for the outside world, never for loopback.
  // Its answer to CONNECT is not the server's response.
  if (loopback) easy.set(CURLOPT_PROXY, "", "PROXY");
  easy.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L, "SUPPRESS_CONNECT_HEADERS");
  easy.set(CURLOPT_CONNECTTIMEOUT, options_.connect_timeout_seconds, "CONNECTTIMEOUT");
  easy.set(CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_bytes, "LOW_SPEED_LIMIT");
  easy.set(CURLOPT_LOW_SPEED_TIME, options_.low_speed_seconds, "LOW_SPEED_TIME");
  if (time_left_ms > 0) easy.set(CURLOPT_TIMEOUT_MS, time_left_ms, "TIMEOUT_MS");
  // The bytes as the server sent them: they are what the hashes cover.
  easy.set(CURLOPT_HTTP_CONTENT_DECODING, 0L, "HTTP_CONTENT_DECODING");
  easy.set(CURLOPT_USERAGENT, "Morvane", "USERAGENT");
  easy.set(CURLOPT_HEADERFUNCTION, &on_header, "HEADERFUNCTION");
  easy.set(CURLOPT_HEADERDATA, &transfer, "HEADERDATA");
  easy.set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes, "BUFFERSIZE");
  easy.set(CURLOPT_WRITEFUNCTION, &on_body, "WRITEFUNCTION");
  easy.set(CURLOPT_WRITEDATA, &transfer, "WRITEDATA");
  transfer.cancelled = options_.cancelled;
  easy.set(CURLOPT_NOPROGRESS, 0L, "NOPROGRESS");
  easy.set(CURLOPT_XFERINFOFUNCTION, &on_progress, "XFERINFOFUNCTION");
  easy.set(CURLOPT_XFERINFODATA, &transfer, "XFERINFODATA");

  const CURLcode code = curl_easy_perform(easy.get());
  if (code == CURLE_OK &&
      (transfer.stop == Transfer::Stop::kNo || transfer.stop == Transfer::Stop::kHttpStatus)) {
    after.mark_reusable();
  }

  if (transfer.sink_error) std::rethrow_exception(transfer.sink_error);
  if (transfer.was_cancelled) {
    throw DownloadError(fmt::format("fetching {} was cancelled: the program is ending", shown));
  }
  switch (transfer.stop) {
    case Transfer::Stop::kHttpStatus:
      throw DownloadHttpError(
          fmt::format("{} answered with HTTP status {}", shown, transfer.status), transfer.status);
    case Transfer::Stop::kAnnouncedTooLong:
      throw DownloadLengthMismatchError(
          fmt::format("{} announces {} bytes, more than the limit of {}", shown, transfer.announced,
                      max_length));
    case Transfer::Stop::kTooLong:
      throw DownloadLengthMismatchError(
          fmt::format("{} sent more than the limit of {} bytes", shown, max_length));
    case Transfer::Stop::kHeadersTooLong:
      throw DownloadError(
          fmt::format("{} sent more than {} bytes of headers", shown, kMaxHeaderBytes));
    case Transfer::Stop::kSink:
    case Transfer::Stop::kNo:
      break;
  }
  if (code != CURLE_OK) {
    const std::string reason = easy.describe(code);
    if (code == CURLE_OPERATION_TIMEDOUT) {
      const auto now = std::chrono::steady_clock::now();
      if (options_.deadline && now + kDeadlineSlack >= *options_.deadline) {
        throw SlowRetrievalError(
            fmt::format("fetching {} was given up: the time limit for the transfers ran out ({})",
                        shown, reason));
      }
      if (request_limit && now + kDeadlineSlack >= start + *request_limit) {
        throw SlowRetrievalError(fmt::format(
            "fetching {} was given up: it took longer than the {} ms allowed for {} ({})", shown,
            request_limit->count(),
            kind == RequestKind::kMetadata ? "a metadata file"
                                           : fmt::format("{} bytes", max_length),
            reason));
      }
      throw SlowRetrievalError(fmt::format("fetching {} timed out: {}", shown, reason));
    }
    throw DownloadError(fmt::format("fetching {} failed: {}", shown, reason));
  }
  // A response without a body never reached the callbacks' status check.
  if (!transfer.check_response() || !transfer.status_checked) {
    throw DownloadHttpError(fmt::format("{} answered with HTTP status {}", shown, transfer.status),
                            transfer.status);
  }
}

std::string Fetcher::fetch_bytes(const std::string& url, std::uint64_t max_length,
                                 RequestKind kind) {
  std::string body;
  fetch(
      url, max_length, [&body](std::string_view chunk) { body.append(chunk); }, kind);
  return body;
}

}  // namespace tuf
