#pragma once

// The program's one way into libcurl: process-wide initialisation, the easy
// handle and the TLS set-up that every connection shares (the mail client and
// the update fetcher build their transfers on it).
//
// Failures of libcurl itself (initialisation, a handle, an option) are raised
// through the caller's Raise function, so that each layer reports them as its
// own error type. The text says what failed and libcurl's reason; it never
// holds an option's value.

#include <memory>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace net {

// Throws the calling layer's error with `message`; never returns.
using Raise = void (*)(const std::string& message);

// Initialises libcurl for the process. Does its work once, however often and
// from however many threads it is called; a failed attempt raises "cannot
// initialise libcurl: …" and the next call tries again. Called by Easy's constructor, so that the
// TLS libraries are only set up once the first transfer is due.
void global_init(Raise raise);

// Where the system's certificate authorities come from when no CA file is
// given.
enum class SystemStore {
  kTlsLibrary,  // the TLS library's default bundle and directory (/etc/ssl/certs)
  kNative,      // the operating system's certificate store (CURLSSLOPT_NATIVE_CA, Windows)
};

// The certificate store of the platform the program is built for.
extern const SystemStore kPlatformSystemStore;

// How a connection's server is verified. Certificates and host names are
// always verified; TLS 1.2 is the oldest version spoken.
struct TlsOptions {
  // PEM bundle of the authorities trusted instead of the system's; empty:
  // the system's.
  std::string ca_file;
  SystemStore system_store = kPlatformSystemStore;
};

// One libcurl easy handle with its error buffer, owned until close() or
// destruction; not copyable. Signals are off (the program has threads). Used
// by one thread at a time.
class Easy {
 public:
  // Calls global_init(raise) and creates the handle. `raise` also reports
  // every later failure to set an option.
  explicit Easy(Raise raise);
  ~Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  [[nodiscard]] CURL* get() const { return handle_.get(); }

  // Sets `option`; a refusal raises "cannot set libcurl option <name>: …".
  template <typename Value>
  void set(CURLoption option, Value value, const char* name) {
    check(curl_easy_setopt(handle_.get(), option, value), name);
  }

  // Only the protocols named (libcurl's names, comma-separated, such as
  // "https,http") in `names`, or as CURLPROTO_* bits in `mask` for a libcurl
  // older than 7.85.
  void allow_protocols(const char* names, long mask);

  // Verified TLS as `options` say (see TlsOptions).
  void set_up_tls(const TlsOptions& options);

  // libcurl's description of the failure `code` of the last transfer: its
  // summary, followed by " (detail)" when the error buffer says more.
  [[nodiscard]] std::string describe(CURLcode code) const;
  // Whether the error buffer says more about `code` than its summary.
  [[nodiscard]] bool has_detail(CURLcode code) const;

  // Sets every option back to libcurl's default (then the error buffer and
  // signals off again, as after construction) for the next transfer, while
  // the handle keeps its open connections, TLS sessions and DNS cache: a
  // transfer to the same server goes over the connection the last one left
  // open. The error buffer is emptied.
  void reset();

  // Cleans the handle up now (closing a connection it still holds); get()
  // is null afterwards. The error buffer stays readable.
  void close();

 private:
  struct Cleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };

  void check(CURLcode code, const char* name) const;
  // The options every transfer of this handle has: the error buffer, no
  // signals.
  void set_defaults();

  Raise raise_;
  // Declared before the handle, which writes into it until it is cleaned up.
  std::unique_ptr<char[]> error_buffer_;
  std::unique_ptr<CURL, Cleanup> handle_;
};

}  // namespace net
