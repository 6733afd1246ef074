#include "mail/smtp.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include <curl/curl.h>
#include <fmt/format.h>

#include "net/curl.h"

namespace mail {
namespace {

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

// What send_mail learns of the connection's end. libcurl sends QUIT when it
// closes the connection but ignores the reply, so the debug callback below
// watches for it.
//
// The callback sees everything libcurl sends and receives: the AUTH exchange
// with the password in base64, the message, the raw TLS records. It keeps
// nothing of it: it compares the commands sent with "QUIT" and reads the
// three-digit code of the first reply line after QUIT, and stores only these
// flags and that code. Nothing it sees is logged, stored, copied or printed.
struct QuitWatch {
  bool quit_sent = false;   // the last command sent was QUIT
  bool reply_seen = false;  // a reply line came after it
  int reply_code = 0;       // that line's code; 0 when it did not start with one
};

int reply_code_of(std::string_view line) {
  if (line.size() < 3) return 0;
  int code = 0;
  for (const char c : line.substr(0, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

int watch_quit(CURL* /*handle*/, curl_infotype type, char* data, std::size_t size, void* user) {
  auto* watch = static_cast<QuitWatch*>(user);
  const std::string_view text(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    // Every command re-arms the watch, so only QUIT as the last command counts.
    *watch = QuitWatch{};
    watch->quit_sent = text.substr(0, 4) == "QUIT" &&
                       text.substr(4).find_first_not_of("\r\n") == std::string_view::npos;
  } else if (type == CURLINFO_HEADER_IN && watch->quit_sent && !watch->reply_seen) {
    watch->reply_seen = true;
    watch->reply_code = reply_code_of(text);
  }
  return 0;
}

// The one deadline of a mail, from the start of the transfer to the
// connection's close. libcurl's own limit (CURLOPT_TIMEOUT_MS) ends the
// dialogue at that moment, with its own description of the wait it ended, but
// it does not cover the wait for the reply to the QUIT that libcurl sends when
// it closes the connection: that wait has only the limit of a single reply,
// counted anew from QUIT, and the mail could take that much longer. libcurl
// calls this progress function at least once a second while it waits, the
// QUIT wait included, and gives up the wait when the function says so. Once
// QUIT has been sent the function ends the mail at the deadline; before that
// it ends it a second later, should libcurl not have ended it by then.
struct Deadline {
  std::chrono::steady_clock::time_point at;
  const QuitWatch* quit = nullptr;
  bool passed = false;  // the function ended the mail
};

constexpr std::chrono::seconds kDeadlineGrace{1};

int enforce_deadline(void* user, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/,
                     curl_off_t /*ultotal*/, curl_off_t /*ulnow*/) {
  auto* deadline = static_cast<Deadline*>(user);
  const auto end = deadline->quit->quit_sent ? deadline->at : deadline->at + kDeadlineGrace;
  if (std::chrono::steady_clock::now() < end) return 0;
  deadline->passed = true;
  return 1;
}

// "120 seconds", "1.5 seconds"
std::string seconds_text(std::chrono::milliseconds duration) {
  return fmt::format("{:g} seconds", static_cast<double>(duration.count()) / 1000);
}

[[noreturn]] void raise_mail_error(const std::string& message) {
  throw MailError(message);
}

std::atomic<std::chrono::milliseconds::rep> time_limit_ms{
    std::chrono::milliseconds(kDefaultTimeLimit).count()};

}  // namespace

void set_time_limit(std::chrono::milliseconds limit) {
  time_limit_ms = limit.count();
}

std::chrono::milliseconds time_limit() {
  return std::chrono::milliseconds(time_limit_ms.load());
}

void global_init() {
  net::global_init(&raise_mail_error);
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

  // Declared before the handle, so that the handle, which refers to them and
  // may still use them while it closes the connection, goes first.
  Slist recipients(curl_slist_append(nullptr, to.c_str()));
  if (!recipients) throw MailError("out of memory for the recipient list");
  Upload upload{message};
  QuitWatch quit;
  const std::chrono::milliseconds limit = time_limit();
  Deadline deadline;
  deadline.quit = &quit;

  net::Easy easy(&raise_mail_error);
  // Verbose mode only feeds watch_quit: with a debug function libcurl writes
  // no trace of its own, so the dialogue is neither printed nor logged. The
  // function is set first, so that verbose mode is never on without it.
  easy.set(CURLOPT_DEBUGFUNCTION, &watch_quit, "DEBUGFUNCTION");
  easy.set(CURLOPT_DEBUGDATA, &quit, "DEBUGDATA");
  easy.set(CURLOPT_VERBOSE, 1L, "VERBOSE");
  easy.set(CURLOPT_URL, url.c_str(), "URL");
  easy.allow_protocols("smtps", CURLPROTO_SMTPS);
  easy.set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL), "USE_SSL");
  easy.set_up_tls({.ca_file = settings.ca_file});
  easy.set(CURLOPT_USERNAME, settings.username.c_str(), "USERNAME");
  easy.set(CURLOPT_PASSWORD, settings.password.c_str(), "PASSWORD");
  easy.set(CURLOPT_MAIL_FROM, from.c_str(), "MAIL_FROM");
  easy.set(CURLOPT_MAIL_RCPT, recipients.get(), "MAIL_RCPT");
  easy.set(CURLOPT_UPLOAD, 1L, "UPLOAD");
  easy.set(CURLOPT_READFUNCTION, &read_upload, "READFUNCTION");
  easy.set(CURLOPT_READDATA, &upload, "READDATA");
  easy.set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()), "INFILESIZE_LARGE");
  easy.set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connect_timeout.count()),
           "CONNECTTIMEOUT");
  easy.set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()), "TIMEOUT_MS");
  // No single reply is waited for longer than the whole mail may take (this
  // option counts in whole seconds).
  const auto limit_seconds = std::chrono::ceil<std::chrono::seconds>(limit);
  easy.set(CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(limit_seconds.count()),
           "SERVER_RESPONSE_TIMEOUT");
  // With a progress function of its own libcurl shows no progress meter.
  easy.set(CURLOPT_XFERINFOFUNCTION, &enforce_deadline, "XFERINFOFUNCTION");
  easy.set(CURLOPT_XFERINFODATA, &deadline, "XFERINFODATA");
  easy.set(CURLOPT_NOPROGRESS, 0L, "NOPROGRESS");
  // The connection ends with this transfer, QUIT and its reply included, not
  // when the handle is cleaned up (libcurl 7.88 closes it before
  // curl_easy_perform returns).
  easy.set(CURLOPT_FORBID_REUSE, 1L, "FORBID_REUSE");

  deadline.at = std::chrono::steady_clock::now() + limit;
  const CURLcode code = curl_easy_perform(easy.get());
  std::string failure;
  if (code == CURLE_ABORTED_BY_CALLBACK && deadline.passed) {
    failure = fmt::format("sending mail via {} failed: the mail's time limit of {} ran out", url,
                          seconds_text(limit));
  } else if (code != CURLE_OK) {
    failure = fmt::format("sending mail via {} failed: {}", url, easy.describe(code));
    long reply = 0;
    if (!easy.has_detail(code) &&
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &reply) == CURLE_OK && reply != 0) {
      failure += fmt::format(" (server reply {})", reply);
    }
  }
  // A libcurl that kept the connection would close it here: the watch is
  // complete only once the handle is gone.
  easy.close();

  // A failed transfer is reported as itself, whatever became of QUIT after it
  // (after a refused login or a broken connection libcurl sends none).
  if (!failure.empty()) throw MailError(failure);

  // The mail has been accepted; the connection must still end cleanly.
  const auto quit_failed = [&](std::string_view what) {
    return MailError(fmt::format(
        "the mail was accepted, but closing the connection to {} failed: {}", url, what));
  };
  if (!quit.quit_sent) throw quit_failed("QUIT could not be sent");
  if (!quit.reply_seen && deadline.passed) {
    throw quit_failed(fmt::format(
        "the server did not answer QUIT within the mail's time limit of {}", seconds_text(limit)));
  }
  if (!quit.reply_seen) throw quit_failed("the server did not answer QUIT");
  if (quit.reply_code == 0) throw quit_failed("the server's answer to QUIT is no SMTP reply");
  if (quit.reply_code != 221) {
    throw quit_failed(
        fmt::format("the server answered QUIT with {} instead of 221", quit.reply_code));
  }
}

}  // namespace mail
