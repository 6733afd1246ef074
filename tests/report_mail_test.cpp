// The report mail against a real SMTP server (tests/support/smtp_fixture.h) with
// implicit TLS on 127.0.0.1, certificates made by openssl for each test
// process. The deployment file names the server "localhost".

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/backup/report.h"
#include "app/config/deployment.h"
#include "log/log.h"
#include "mail/mime.h"
#include "mail/smtp.h"
#include "support/capture_stream.h"
#include "support/smtp_fixture.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "backup-user";
constexpr const char* kPassword = "Pw-3f9a-streng-geheim";
constexpr const char* kSender = "backup@example.org";
constexpr const char* kDestination = "admin@example.org";

using smtp_fixture::Login;
using smtp_fixture::Pki;
using smtp_fixture::SmtpServer;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

const Login kLogin{kUser, kPassword};

// A port on 127.0.0.1 where nothing listens: bound, never listening, so
// nobody else can take it while the object lives.
class DeadPort {
 public:
  DeadPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot reserve a port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~DeadPort() { ::close(fd_); }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  long port() const { return port_; }

 private:
  int fd_ = -1;
  long port_ = 0;
};

nlohmann::ordered_json summary() {
  return nlohmann::ordered_json::parse(R"({
    "message_type": "summary", "files_new": 4, "files_changed": 2, "files_unmodified": 10,
    "dirs_new": 1, "dirs_changed": 3, "dirs_unmodified": 5, "data_blobs": 4, "tree_blobs": 4,
    "data_added": 4096, "total_files_processed": 16, "total_bytes_processed": 9000,
    "total_duration": 12.9, "snapshot_id": "9f3e1c2ab4d5"})");
}

const char* const kReportText =
    "    Software Version: 7.0\n"
    "    Snapshot ID: 9f3e1c2ab4d5\n"
    "\n"
    "    Returncode: 0\n"
    "\n"
    "    Dateien hinzugefüt: 4\n"
    "    Dateien verändert: 2\n"
    "    Neue Verzeichnisse: 1\n"
    "    Veränderte Verzeichnisse: 3\n"
    "    Backupdauer: 12 s\n"
    "    ";

class ReportMailTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_dir_ = new TempDir;
    pki_ = new Pki(pki_dir_->path());  // "ca" and "localhost"
    pki_->make_ca("rogue-ca");
    pki_->make_server("rogue-localhost", "rogue-ca", "DNS:localhost,IP:127.0.0.1");
    pki_->make_server("other-host", "ca", "DNS:mail.other.test");
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete pki_dir_;
  }

  void SetUp() override {
    log_file_ = dir_.path() / "test.log";
    logging::log_to_file(log_file_, logging::Level::kDebug);
    app::set_deployment_file(dir_.path() / "deployment.json");
  }
  void TearDown() override {
    logging::log_to_stderr(logging::Level::kDebug);
    app::set_deployment_file({});
    EXPECT_EQ(log().find(kPassword), std::string::npos) << "the password is in the log";
  }

  void write_deployment(long port, const char* password, bool with_ca_file) {
    nlohmann::json deployment = {{"SMTPServer", "localhost"}, {"SMTP_PORT", port},
                                 {"sender", kSender},         {"destination", kDestination},
                                 {"USERNAME", kUser},         {"PASSWORD", password}};
    if (with_ca_file) deployment["SMTP_CA_FILE"] = pki_->cert("ca").string();
    write_file(dir_.path() / "deployment.json", deployment.dump(2));
  }

  std::string log() const { return read_file(log_file_); }

  // send_report for the summary above, with nothing on standard error: the
  // SMTP dialogue is never printed (libcurl runs in verbose mode).
  void send(const char* repo_name) {
    const fs::path errors = dir_.path() / "stderr.txt";
    {
      testsupport::CaptureStderr redirect(errors);
      app::send_report({{"REPO_NAME", repo_name}}, summary(), 0);
    }
    EXPECT_EQ(read_file(errors), "") << "send_report wrote to standard error";
  }

  static TempDir* pki_dir_;
  static Pki* pki_;
  TempDir dir_;
  fs::path log_file_;
};

TempDir* ReportMailTest::pki_dir_ = nullptr;
Pki* ReportMailTest::pki_ = nullptr;

TEST_F(ReportMailTest, DeliversTheReport) {
  SmtpServer server(*pki_, "localhost", "accept", dir_.path(), kLogin);
  write_deployment(server.port(), kPassword, true);

  send("Büro-Server");

  EXPECT_EQ(log(), "");
  ASSERT_TRUE(fs::exists(server.message_file(1, ".eml"))) << server.output();
  EXPECT_FALSE(fs::exists(server.message_file(2, ".eml")));

  // The bytes as received: these five header fields in this order, base64 body.
  const std::string raw = read_file(server.message_file(1, ".eml"));
  const std::string header =
      "Content-Type: text/plain; charset=\"utf-8\"\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Subject: =?utf-8?b?QmFja3VwcmVwb3J0IELDvHJvLVNlcnZlcg==?=\r\n"
      "From: backup@example.org\r\n"
      "\r\n";
  EXPECT_EQ(raw.substr(0, header.size()), header);
  EXPECT_EQ(raw, mail::build_text_message("Backupreport Büro-Server", kSender, kReportText));

  // As a mail reader sees it (Python's email package), and the envelope.
  const nlohmann::json received = nlohmann::json::parse(read_file(server.message_file(1, ".json")));
  EXPECT_EQ(received["header_names"],
            nlohmann::json(
                {"Content-Type", "MIME-Version", "Content-Transfer-Encoding", "Subject", "From"}));
  EXPECT_EQ(received["subject"], "Backupreport Büro-Server");
  EXPECT_EQ(received["body"], kReportText);
  EXPECT_EQ(received["mail_from"], kSender);
  EXPECT_EQ(received["rcpt_tos"], nlohmann::json({kDestination}));
  EXPECT_EQ(received["auth_login"], kUser);
  EXPECT_TRUE(received["auth_mechanism"] == "PLAIN" || received["auth_mechanism"] == "LOGIN")
      << received["auth_mechanism"];

  const std::string events = server.events();
  EXPECT_NE(events.find("DATA stored 1\nQUIT\n"), std::string::npos) << events;
  EXPECT_EQ(server.output().find(kPassword), std::string::npos);
}

// The mail is handed over, then the end of the connection fails: the mail
// arrives, and the failure is logged once, saying that the mail was accepted.
TEST_F(ReportMailTest, AFailedQuitIsLoggedAfterTheMailArrived) {
  struct Case {
    const char* mode;
    const char* failure;
  };
  const Case cases[] = {
      {"refuse-quit", "the server answered QUIT with 421 instead of 221"},
      {"drop-on-quit", "the server did not answer QUIT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir case_dir;
    SmtpServer server(*pki_, "localhost", c.mode, case_dir.path(), kLogin);
    write_deployment(server.port(), kPassword, true);
    fs::resize_file(log_file_, 0);

    send("srv-01");

    EXPECT_EQ(log(),
              "ERROR:app:Konnte Mail nicht senden\n"
              "  the mail was accepted, but closing the connection to "
              "smtps://localhost:" +
                  std::to_string(server.port()) + " failed: " + c.failure + "\n");
    ASSERT_TRUE(fs::exists(server.message_file(1, ".eml"))) << server.output();
    EXPECT_EQ(server.received(1)["body"], kReportText);
    EXPECT_NE(server.events().find("DATA stored 1\nQUIT\n"), std::string::npos) << server.events();
  }
}

// Each failure gives one record: the message, then the error's one line with
// libcurl's description and its details. The SMTP dialogue ends as the server
// sees it: no QUIT after a refused login, QUIT after a refused recipient.
TEST_F(ReportMailTest, EachFailureIsLoggedOnceAndTheCallReturns) {
  enum class Quit { kNoSession, kSent, kNotSent };
  struct Case {
    const char* name;
    const char* cert;  // nullptr: nothing listens
    const char* mode;
    const char* password;
    bool with_ca_file;
    std::string failure;  // the end of the detail line
    bool exact;           // false: `failure` is how the line goes on
    Quit quit;
  };
  const std::string verification = "SSL peer certificate or SSH remote key was not OK";
  const Case cases[] = {
      // A one-letter password ("t") occurs in every text: the text must stay as
      // libcurl wrote it, since the password is never put into it.
      {"nothing listening", nullptr, "accept", "t", true,
       "Couldn't connect to server (Failed to connect to localhost port ", false, Quit::kNoSession},
      {"untrusted CA", "rogue-localhost", "accept", kPassword, true,
       verification + " (SSL certificate problem: unable to get local issuer certificate)", true,
       Quit::kNoSession},
      {"test CA unknown to the system", "localhost", "accept", kPassword, false,
       verification + " (SSL certificate problem: unable to get local issuer certificate)", true,
       Quit::kNoSession},
      {"certificate for another host", "other-host", "accept", kPassword, true,
       verification + " (SSL: no alternative certificate subject name matches target host name "
                      "'localhost')",
       true, Quit::kNoSession},
      {"refused login", "localhost", "accept", "t", true, "Login denied (server reply 535)", true,
       Quit::kNotSent},
      {"refused recipient", "localhost", "refuse-recipient", kPassword, true,
       "Failed sending data to the peer (RCPT failed: 550)", true, Quit::kSent},
      {"connection dropped after DATA", "localhost", "drop-after-data", kPassword, true,
       "Failure when receiving data from the peer (response reading failed (errno: 0))", true,
       Quit::kNotSent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir case_dir;
    std::optional<DeadPort> dead_port;
    std::optional<SmtpServer> server;
    if (c.cert) {
      server.emplace(*pki_, c.cert, c.mode, case_dir.path(), kLogin);
    } else {
      dead_port.emplace();
    }
    const long port = server ? server->port() : dead_port->port();
    write_deployment(port, c.password, c.with_ca_file);
    fs::resize_file(log_file_, 0);

    send("srv-01");

    const std::string expected =
        "ERROR:app:Konnte Mail nicht senden\n"
        "  sending mail via smtps://localhost:" +
        std::to_string(port) + " failed: " + c.failure;
    const std::string record = log();
    EXPECT_EQ(record.find(kPassword), std::string::npos) << "the password is in the log";
    if (c.exact) {
      EXPECT_EQ(record, expected + "\n");
    } else {
      EXPECT_EQ(record.substr(0, expected.size()), expected);
      EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 2) << record;
    }
    if (server) {
      EXPECT_FALSE(fs::exists(server->message_file(1, ".eml")));
      const std::string events = server->events();
      if (c.quit != Quit::kNoSession) {
        EXPECT_EQ(events.find("QUIT") != std::string::npos, c.quit == Quit::kSent) << events;
      }
      EXPECT_EQ(server->output().find(kPassword), std::string::npos);
    }
  }
}

// `text` with each "after <digits> milliseconds" written "after N milliseconds".
std::string without_milliseconds(std::string text) {
  const std::string before = "after ";
  const std::string after = " milliseconds";
  for (std::size_t at = text.find(before); at != std::string::npos;
       at = text.find(before, at + 1)) {
    const std::size_t digits = at + before.size();
    const std::size_t end = text.find_first_not_of("0123456789", digits);
    if (end == digits || end == std::string::npos || text.compare(end, after.size(), after) != 0) {
      continue;
    }
    text.replace(digits, end - digits, "N");
  }
  return text;
}

// The mail's time limit, shortened while the object lives.
class ShortTimeLimit {
 public:
  explicit ShortTimeLimit(std::chrono::milliseconds limit) : saved_(mail::time_limit()) {
    mail::set_time_limit(limit);
  }
  ~ShortTimeLimit() { mail::set_time_limit(saved_); }
  ShortTimeLimit(const ShortTimeLimit&) = delete;
  ShortTimeLimit& operator=(const ShortTimeLimit&) = delete;

 private:
  std::chrono::milliseconds saved_;
};

// A server that falls silent at some point of the dialogue, the reply to QUIT
// included: the mail ends once its one time limit has run out, and the
// failure is logged once, as any other. libcurl looks at the limit at least
// once a second, hence the margin.
TEST_F(ReportMailTest, ASilentServerEndsTheMailWithinItsTimeLimit) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  constexpr milliseconds kLimit{2000};
  constexpr milliseconds kMargin{2000};
  struct Case {
    const char* mode;
    const char* silent_after;           // the server's last event before the silence
    std::vector<std::string> failures;  // the detail line's end, "N" for a number
    bool accepted;                      // whether the mail was handed over
  };
  // libcurl words the end of a wait in one of these ways, depending on which
  // of its checks comes first.
  const std::vector<std::string> timed_out = {
      "Timeout was reached (Operation timed out after N milliseconds with 0 bytes received)",
      "Timeout was reached (Connection timed out after N milliseconds)",
      "Timeout was reached (server response timeout)",
  };
  const Case cases[] = {
      {"silent-after-accept", "TCP accepted", timed_out, false},
      {"silent-after-tls", "TLS established", timed_out, false},
      {"silent-after-mail", "MAIL silent", timed_out, false},
      {"silent-after-data", "DATA silent", timed_out, false},
      {"silent-after-quit",
       "QUIT",
       {"the server did not answer QUIT within the mail's time limit of 2 seconds"},
       true},
  };
  const ShortTimeLimit limit(kLimit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir case_dir;
    SmtpServer server(*pki_, "localhost", c.mode, case_dir.path(), kLogin);
    write_deployment(server.port(), kPassword, true);
    fs::resize_file(log_file_, 0);

    const steady_clock::time_point start = steady_clock::now();
    send("srv-01");
    const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);

    EXPECT_GE(took, kLimit);
    EXPECT_LT(took, kLimit + kMargin);
    const std::string url = "smtps://localhost:" + std::to_string(server.port());
    const std::string detail =
        c.accepted ? "the mail was accepted, but closing the connection to " + url + " failed: "
                   : "sending mail via " + url + " failed: ";
    const std::string record = without_milliseconds(log());
    EXPECT_TRUE(std::any_of(c.failures.begin(), c.failures.end(), [&](const std::string& end) {
      return record == "ERROR:app:Konnte Mail nicht senden\n  " + detail + end + "\n";
    })) << record;
    const std::string events = server.events();
    EXPECT_TRUE(events.ends_with(std::string(c.silent_after) + "\n")) << events;
    EXPECT_EQ(fs::exists(server.message_file(1, ".eml")), c.accepted);
  }
}

// Addresses and the host name go into SMTP commands and the URL; what would
// change their meaning is refused before any connection.
TEST(SendMail, RefusesValuesThatWouldInjectCommands) {
  struct Case {
    const char* name;
    const char* host;
    const char* from;
    const char* to;
  };
  const Case cases[] = {
      {"host with credentials", "user:pw@127.0.0.1", kSender, kDestination},
      {"host with a path", "127.0.0.1/x", kSender, kDestination},
      {"empty host", "", kSender, kDestination},
      {"sender with a line break", "127.0.0.1", "a@example.org>\r\nRCPT TO:<c@example.org",
       kDestination},
      {"recipient with a line break", "127.0.0.1", kSender, "b@example.org\r\nDATA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mail::SmtpSettings settings;
    settings.host = c.host;
    settings.port = 9;
    EXPECT_THROW(mail::send_mail(settings, c.from, c.to, "x"), mail::MailError);
  }
}

}  // namespace
