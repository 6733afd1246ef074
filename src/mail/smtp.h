#pragma once

// SMTP client over implicit TLS ("smtps", RFC 8314), built on libcurl.
//
// One call of send_mail is one connection: TLS from the first byte, the
// server's certificate verified against the trusted authorities and for the
// host name, login, one mail with one recipient, QUIT. Calls are independent
// and may run on several threads at once; each owns its own curl handle.
// Nothing of the SMTP dialogue is printed or logged; of libcurl's trace only
// the reply to QUIT is looked at (smtp.cpp, QuitWatch).

#include <chrono>
#include <string>
#include <string_view>

#include "mail/mime.h"

namespace mail {

// Where and how to reach the mail server.
struct SmtpSettings {
  std::string host;  // host name (or IP address) the certificate must be valid for
  long port = 465;
  std::string username;
  std::string password;
  std::string ca_file;  // CA bundle trusted instead of the system's; empty: system CAs
  std::chrono::seconds connect_timeout{30};
};

// The time one whole mail may take, from the start of the connection attempt
// to the connection's close (see send_mail).
inline constexpr std::chrono::seconds kDefaultTimeLimit{120};

// Sets the time limit of the send_mail calls that start afterwards (tests
// shorten it); time_limit() reads it. Both may be called from any thread.
void set_time_limit(std::chrono::milliseconds limit);
[[nodiscard]] std::chrono::milliseconds time_limit();

// Initialises libcurl for the process. Runs its work once, however often and
// from however many threads it is called (the libcurl of Debian 12 initialises
// thread-safely). send_mail() calls it, so the TLS libraries are only set up
// once the first mail is due and an idle program stays small. Throws MailError
// when libcurl cannot be initialised (a later call then tries again).
void global_init();

// Sends `message` (the exact bytes, CRLF line ends, see build_text_message)
// with the envelope sender `envelope_from` to the one envelope recipient
// `recipient`. Calls global_init() first. Throws MailError with libcurl's
// description of what failed: name resolution, connection, TLS or certificate
// verification, login, refused sender or recipient, refused or broken data
// transfer, time limit. The error text is made of libcurl's messages and the
// server's URL, which holds no credentials; the password never goes into it.
//
// The connection is closed before send_mail returns: QUIT after a mail and
// after a refused sender or recipient, no QUIT after a refused login or a
// broken connection. When the mail has been accepted but QUIT cannot be sent,
// is answered with anything but 221 or not at all, send_mail throws MailError
// too, saying that the mail was accepted. A failed transfer is reported as
// itself, whatever happens to QUIT after it.
//
// The whole call, from the connection attempt to the connection's close and
// the wait for the reply to QUIT included, has one deadline: time_limit() as
// it was when the call began. It returns at most about a second after that
// (libcurl looks at the deadline once a second while it waits for a reply).
void send_mail(const SmtpSettings& settings, std::string_view envelope_from,
               std::string_view recipient, std::string_view message);

}  // namespace mail
