#include "net/curl.h"

#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

namespace net {
namespace {

[[noreturn]] void fail(Raise raise, const std::string& message) {
  raise(message);
  // A Raise that returned: still no way on.
  throw std::runtime_error(message);
}

}  // namespace

void global_init(Raise raise) {
  static std::once_flag once;
  // A callable that throws leaves the flag unset: the next call tries again.
  std::call_once(once, [raise] {
    const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      fail(raise, fmt::format("cannot initialise libcurl: {}", curl_easy_strerror(code)));
    }
  });
}

Easy::Easy(Raise raise) : raise_(raise), error_buffer_(new char[CURL_ERROR_SIZE]()) {
  global_init(raise);
  handle_.reset(curl_easy_init());
  if (!handle_) fail(raise_, "cannot create a libcurl handle");
  set_defaults();
}

void Easy::set_defaults() {
  set(CURLOPT_ERRORBUFFER, error_buffer_.get(), "ERRORBUFFER");
  set(CURLOPT_NOSIGNAL, 1L, "NOSIGNAL");
}

void Easy::reset() {
  if (!handle_) fail(raise_, "cannot reuse a libcurl handle that was closed");
  curl_easy_reset(handle_.get());
  error_buffer_[0] = '\0';
  set_defaults();
}

Easy::~Easy() = default;

void Easy::check(CURLcode code, const char* name) const {
  if (code != CURLE_OK) {
    fail(raise_, fmt::format("cannot set libcurl option {}: {}", name, curl_easy_strerror(code)));
  }
}

void Easy::allow_protocols(const char* names, long mask) {
#if LIBCURL_VERSION_NUM >= 0x075500
  static_cast<void>(mask);
  set(CURLOPT_PROTOCOLS_STR, names, "PROTOCOLS_STR");
#else
  static_cast<void>(names);
  set(CURLOPT_PROTOCOLS, mask, "PROTOCOLS");
#endif
}

void Easy::set_up_tls(const TlsOptions& options) {
  set(CURLOPT_SSL_VERIFYPEER, 1L, "SSL_VERIFYPEER");
  set(CURLOPT_SSL_VERIFYHOST, 2L, "SSL_VERIFYHOST");
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2), "SSLVERSION");
  if (!options.ca_file.empty()) {
    // The bundle replaces the system's authorities: no CA directory beside it.
    set(CURLOPT_CAINFO, options.ca_file.c_str(), "CAINFO");
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr), "CAPATH");
  } else if (options.system_store == SystemStore::kNative) {
    set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA), "SSL_OPTIONS");
  }
}

bool Easy::has_detail(CURLcode code) const {
  const std::string_view detail = error_buffer_.get();
  return !detail.empty() && detail != curl_easy_strerror(code);
}

std::string Easy::describe(CURLcode code) const {
  const std::string_view summary = curl_easy_strerror(code);
  if (!has_detail(code)) return std::string(summary);
  return fmt::format("{} ({})", summary, std::string_view(error_buffer_.get()));
}

void Easy::close() {
  handle_.reset();
}

}  // namespace net
