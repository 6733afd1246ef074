#include "mail/smtp.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace mail {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The message as libcurl reads it: a view of the caller's bytes and how far
// the upload has come.
struct Upload {
  std::string_view data;
  std::size_t sent = 0;
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, upload->data.size() - upload->sent);
  std::memcpy(buffer, upload->data.data() + upload->sent, n);
  upload->sent += n;
  return n;
}

bool has_control_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Only host names and IP addresses go into the URL: nothing that would end the
// authority part or carry credentials.
bool is_valid_host(std::string_view host) {
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == ':' || c == '[' || c == ']';
  });
}

std::string server_url(const SmtpSettings& settings) {
  const std::string_view host = settings.host;
  const bool bare_ipv6 = host.find(':') != std::string_view::npos && host.front() != '[';
  return bare_ipv6 ? fmt::format("smtps://[{}]:{}", host, settings.port)
                   : fmt::format("smtps://{}:{}", host, settings.port);
}

// A failure of libcurl itself while setting the handle up.
template <typename Value>
void set_option(CURL* handle, CURLoption option, Value value, const char* name) {
  const CURLcode code = curl_easy_setopt(handle, option, value);
  if (code != CURLE_OK) {
    throw MailError(
        fmt::format("cannot set libcurl option {}: {}", name, curl_easy_strerror(code)));
  }
}

}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      throw MailError(fmt::format("cannot initialise libcurl: {}", curl_easy_strerror(code)));
    }
  });
}

void send_mail(const SmtpSettings& settings, std::string_view envelope_from,
               std::string_view recipient, std::string_view message) {
  if (!is_valid_host(settings.host)) {
    throw MailError("the SMTP server's host name is empty or holds characters a host name cannot");
  }
  if (settings.port < 1 || settings.port > 65535) {
    throw MailError(fmt::format("the SMTP port {} is outside 1 to 65535", settings.port));
  }
  if (has_control_char(envelope_from) || has_control_char(recipient)) {
    throw MailError("the sender or recipient address holds a control character");
  }
  global_init();

  const std::string url = server_url(settings);
  const std::string from(envelope_from);
  const std::string to(recipient);

  // Declared before the handle, so that the handle, which refers to it, goes first.
  Slist recipients(curl_slist_append(nullptr, to.c_str()));
  if (!recipients) throw MailError("out of memory for the recipient list");

  EasyHandle handle(curl_easy_init());
  if (!handle) throw MailError("cannot create a libcurl handle");
  CURL* h = handle.get();

  char error_buffer[CURL_ERROR_SIZE] = {};
  Upload upload{message};

  set_option(h, CURLOPT_ERRORBUFFER, error_buffer, "ERRORBUFFER");
  set_option(h, CURLOPT_NOSIGNAL, 1L, "NOSIGNAL");
  set_option(h, CURLOPT_VERBOSE, 0L, "VERBOSE");
  set_option(h, CURLOPT_URL, url.c_str(), "URL");
#if LIBCURL_VERSION_NUM >= 0x075500
  set_option(h, CURLOPT_PROTOCOLS_STR, "smtps", "PROTOCOLS_STR");
#else
  set_option(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_SMTPS), "PROTOCOLS");
#endif
  set_option(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL), "USE_SSL");
  set_option(h, CURLOPT_SSL_VERIFYPEER, 1L, "SSL_VERIFYPEER");
  set_option(h, CURLOPT_SSL_VERIFYHOST, 2L, "SSL_VERIFYHOST");
  if (!settings.ca_file.empty()) {
    // The bundle replaces the system's authorities: no CA directory beside it.
    set_option(h, CURLOPT_CAINFO, settings.ca_file.c_str(), "CAINFO");
    set_option(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr), "CAPATH");
  }
  set_option(h, CURLOPT_USERNAME, settings.username.c_str(), "USERNAME");
  set_option(h, CURLOPT_PASSWORD, settings.password.c_str(), "PASSWORD");
  set_option(h, CURLOPT_MAIL_FROM, from.c_str(), "MAIL_FROM");
  set_option(h, CURLOPT_MAIL_RCPT, recipients.get(), "MAIL_RCPT");
  set_option(h, CURLOPT_UPLOAD, 1L, "UPLOAD");
  set_option(h, CURLOPT_READFUNCTION, &read_upload, "READFUNCTION");
  set_option(h, CURLOPT_READDATA, &upload, "READDATA");
  set_option(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()),
             "INFILESIZE_LARGE");
  set_option(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connect_timeout.count()),
             "CONNECTTIMEOUT");
  set_option(h, CURLOPT_TIMEOUT, static_cast<long>(settings.total_timeout.count()), "TIMEOUT");
  // The connection ends with this transfer (QUIT included), not when the
  // handle is cleaned up.
  set_option(h, CURLOPT_FORBID_REUSE, 1L, "FORBID_REUSE");

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    const std::string_view summary = curl_easy_strerror(code);
    const std::string_view detail = error_buffer;
    std::string text = fmt::format("sending mail via {} failed: {}", url, summary);
    long reply = 0;
    if (!detail.empty() && detail != summary) {
      text += fmt::format(" ({})", detail);
    } else if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply) == CURLE_OK && reply != 0) {
      text += fmt::format(" (server reply {})", reply);
    }
    throw MailError(std::move(text));
  }
}

}  // namespace mail
