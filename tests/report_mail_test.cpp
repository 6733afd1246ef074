// The report mail against a real SMTP server: tests/smtp_server.py (aiosmtpd)
// with implicit TLS on 127.0.0.1, certificates made by openssl for each test
// process. The deployment file names the server "localhost"; the server binds
// 127.0.0.1 only, and where "localhost" also resolves to ::1 libcurl finds that
// address refused and goes on to 127.0.0.1.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/deployment.h"
#include "app/report.h"
#include "log/log.h"
#include "mail/mime.h"
#include "mail/smtp.h"
#include "support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kServerScript = MORVANE_TESTS_DIR "/smtp_server.py";
constexpr const char* kUser = "backup-user";
constexpr const char* kPassword = "Pw-3f9a-streng-geheim";
constexpr const char* kSender = "backup@example.org";
constexpr const char* kDestination = "admin@example.org";

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// A child process started from an argument vector, its standard output and
// error going to `output`. The destructor ends it (SIGTERM, then SIGKILL after
// a bounded wait) and reaps it.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& output) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Child() {
    if (pid_ <= 0 || exited()) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && !exited(); ++i) std::this_thread::sleep_for(20ms);
    if (!exited()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // True once the child has ended (and was reaped).
  bool exited() {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }

  // Waits, at most `limit`, for the child to end; its exit status, or -1.
  int wait(std::chrono::milliseconds limit) {
    for (auto waited = 0ms; !exited() && waited < limit; waited += 20ms) {
      std::this_thread::sleep_for(20ms);
    }
    return exited() && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

void run_openssl(const std::vector<std::string>& args, const fs::path& dir) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child(argv, dir / "openssl.log");
  if (child.wait(60s) != 0) {
    throw std::runtime_error("openssl " + args.front() +
                             " failed: " + read_file(dir / "openssl.log"));
  }
}

// Test certificates: a trusted CA and an untrusted one, and server
// certificates issued by them.
struct Pki {
  explicit Pki(const fs::path& dir) : dir(dir) {
    make_ca("ca");
    make_ca("rogue-ca");
    make_server("localhost", "ca", "DNS:localhost,IP:127.0.0.1", 2);
    make_server("rogue-localhost", "rogue-ca", "DNS:localhost,IP:127.0.0.1", 3);
    make_server("other-host", "ca", "DNS:mail.other.test", 4);
  }

  fs::path cert(const std::string& name) const { return dir / (name + ".pem"); }
  fs::path key(const std::string& name) const { return dir / (name + ".key"); }

  fs::path dir;

 private:
  void make_ca(const std::string& name) {
    run_openssl(
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key(name).string(), "-out", cert(name).string(), "-days", "2", "-subj",
         "/CN=Morvane test " + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        dir);
  }
  void make_server(const std::string& name, const std::string& ca, const std::string& san,
                   int serial) {
    const fs::path csr = dir / (name + ".csr");
    const fs::path ext = dir / (name + ".ext");
    write_file(ext, "subjectAltName=" + san +
                        "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run_openssl(
        {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key(name).string(), "-out", csr.string(), "-subj", "/CN=" + name},
        dir);
    run_openssl({"x509", "-req", "-in", csr.string(), "-CA", cert(ca).string(), "-CAkey",
                 key(ca).string(), "-set_serial", std::to_string(serial), "-days", "2", "-extfile",
                 ext.string(), "-out", cert(name).string()},
                dir);
  }
};

// One running tests/smtp_server.py.
class SmtpServer {
 public:
  SmtpServer(const Pki& pki, const std::string& cert, const std::string& mode, const fs::path& dir)
      : store_(dir / "store"), output_(dir / "server.log") {
    fs::create_directories(store_);
    const fs::path credentials = dir / "credentials";
    write_file(credentials, std::string(kUser) + "\n" + kPassword + "\n");
    const fs::path ready = dir / "ready";
    child_ = std::make_unique<Child>(
        std::vector<std::string>{kPython, kServerScript, "--cert", pki.cert(cert).string(), "--key",
                                 pki.key(cert).string(), "--credentials", credentials.string(),
                                 "--store", store_.string(), "--ready-file", ready.string(),
                                 "--mode", mode, "--lifetime", "120"},
        output_);
    for (int i = 0; i < 1500 && !fs::exists(ready); ++i) {
      if (child_->exited()) break;
      std::this_thread::sleep_for(20ms);
    }
    if (!fs::exists(ready)) {
      throw std::runtime_error("the SMTP server did not start: " + read_file(output_));
    }
    port_ = std::stol(read_file(ready));
  }

  long port() const { return port_; }
  fs::path message_file(int n, const char* ext) const { return store_ / (std::to_string(n) + ext); }
  std::string events() const { return read_file(store_ / "events.log"); }
  std::string output() const { return read_file(output_); }

 private:
  fs::path store_;
  fs::path output_;
  std::unique_ptr<Child> child_;
  long port_ = 0;
};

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
    pki_ = new Pki(pki_dir_->path());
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

  static TempDir* pki_dir_;
  static Pki* pki_;
  TempDir dir_;
  fs::path log_file_;
};

TempDir* ReportMailTest::pki_dir_ = nullptr;
Pki* ReportMailTest::pki_ = nullptr;

TEST_F(ReportMailTest, DeliversTheReport) {
  SmtpServer server(*pki_, "localhost", "accept", dir_.path());
  write_deployment(server.port(), kPassword, true);

  app::send_report({{"REPO_NAME", "Büro-Server"}}, summary(), 0);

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

// libcurl does not read the reply to QUIT, so a refused QUIT cannot be
// reported; what matters is that the mail arrives and the call returns.
TEST_F(ReportMailTest, MailArrivesWhenQuitIsRefused) {
  SmtpServer server(*pki_, "localhost", "refuse-quit", dir_.path());
  write_deployment(server.port(), kPassword, true);
  app::send_report({{"REPO_NAME", "srv-01"}}, summary(), 0);
  EXPECT_TRUE(fs::exists(server.message_file(1, ".eml")));
  EXPECT_NE(server.events().find("QUIT"), std::string::npos);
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
      {"nothing listening", nullptr, "accept", kPassword, true,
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
      {"refused login", "localhost", "accept", "wrong-password", true,
       "Login denied (server reply 535)", true, Quit::kNotSent},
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
      server.emplace(*pki_, c.cert, c.mode, case_dir.path());
    } else {
      dead_port.emplace();
    }
    const long port = server ? server->port() : dead_port->port();
    write_deployment(port, c.password, c.with_ca_file);
    fs::resize_file(log_file_, 0);

    app::send_report({{"REPO_NAME", "srv-01"}}, summary(), 0);

    const std::string expected =
        "ERROR:app:Konnte Mail nicht senden\n"
        "mail::MailError: sending mail via smtps://localhost:" +
        std::to_string(port) + " failed: " + c.failure;
    const std::string record = log();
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
