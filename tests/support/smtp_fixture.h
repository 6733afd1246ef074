#pragma once

// A real SMTP server for the report-mail tests: tests/support/smtp_server.py
// (aiosmtpd, run with /usr/bin/python3) with implicit TLS on 127.0.0.1, and
// certificates that the tests make with openssl. The server's certificate
// names "localhost" and 127.0.0.1; it binds 127.0.0.1 only, so where
// "localhost" also resolves to ::1 a client finds that address refused and
// goes on to 127.0.0.1.
//
// Needs MORVANE_TESTS_DIR, the directory that holds smtp_server.py.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.h"

#ifndef MORVANE_TESTS_DIR
#error "MORVANE_TESTS_DIR must name the directory of smtp_server.py"
#endif

extern char** environ;

namespace smtp_fixture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kPython = "/usr/bin/python3";
inline const std::string kServerScript = std::string(MORVANE_TESTS_DIR) + "/support/smtp_server.py";

// A child process started from an argument vector (found on PATH), with the
// test's environment, standard input from /dev/null and its standard output
// and error appended to `output`. The destructor ends it (SIGTERM, then
// SIGKILL after a bounded wait) and reaps it. Not thread-safe.
class Subprocess {
 public:
  Subprocess(const std::vector<std::string>& argv, const fs::path& output) {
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
  ~Subprocess() {
    if (pid_ <= 0 || exited()) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && !exited(); ++i) std::this_thread::sleep_for(20ms);
    if (!exited()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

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

inline void run_openssl(const std::vector<std::string>& args, const fs::path& dir) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  Subprocess child(argv, dir / "openssl.log");
  if (child.wait(60s) != 0) {
    throw std::runtime_error("openssl " + args.front() +
                             " failed: " + testsupport::read_file(dir / "openssl.log"));
  }
}

// Test certificates in `dir` (which the caller owns): a CA "ca" and a server
// certificate "localhost" (DNS:localhost, IP:127.0.0.1) issued by it; more of
// both on request. Each is NAME.pem with its key in NAME.key. Not thread-safe.
class Pki {
 public:
  explicit Pki(const fs::path& dir) : dir_(dir) {
    make_ca("ca");
    make_server("localhost", "ca", "DNS:localhost,IP:127.0.0.1");
  }

  void make_ca(const std::string& name) {
    run_openssl(
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key(name).string(), "-out", cert(name).string(), "-days", "2", "-subj",
         "/CN=Morvane test " + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        dir_);
  }

  // A server certificate for the subject alternative names `san` (openssl
  // syntax), issued by the CA `ca`.
  void make_server(const std::string& name, const std::string& ca, const std::string& san) {
    const fs::path csr = dir_ / (name + ".csr");
    const fs::path ext = dir_ / (name + ".ext");
    testsupport::write_file(ext, "subjectAltName=" + san +
                                     "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run_openssl(
        {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key(name).string(), "-out", csr.string(), "-subj", "/CN=" + name},
        dir_);
    run_openssl({"x509", "-req", "-in", csr.string(), "-CA", cert(ca).string(), "-CAkey",
                 key(ca).string(), "-set_serial", std::to_string(next_serial_++), "-days", "2",
                 "-extfile", ext.string(), "-out", cert(name).string()},
                dir_);
  }

  fs::path cert(const std::string& name) const { return dir_ / (name + ".pem"); }
  fs::path key(const std::string& name) const { return dir_ / (name + ".key"); }

 private:
  fs::path dir_;
  int next_serial_ = 2;
};

// The one account the server accepts.
struct Login {
  std::string user;
  std::string password;
};

// One running tests/support/smtp_server.py, serving the certificate `cert` of `pki`
// in `mode` (see the script) until the object goes or `lifetime` has passed.
// Its files lie in `dir` (which the caller owns): the messages it stored in
// store/ (N.eml as received, N.json as decoded, events.log), its own output
// in server.log. The password reaches it in a file, never on its command line.
// Not thread-safe.
class SmtpServer {
 public:
  SmtpServer(const Pki& pki, const std::string& cert, const std::string& mode, const fs::path& dir,
             const Login& login, std::chrono::seconds lifetime = 120s)
      : store_(dir / "store"), output_(dir / "server.log") {
    fs::create_directories(store_);
    const fs::path credentials = dir / "credentials";
    testsupport::write_file(credentials, login.user + "\n" + login.password + "\n");
    const fs::path ready = dir / "ready";
    child_ = std::make_unique<Subprocess>(
        std::vector<std::string>{kPython, kServerScript, "--cert", pki.cert(cert).string(), "--key",
                                 pki.key(cert).string(), "--credentials", credentials.string(),
                                 "--store", store_.string(), "--ready-file", ready.string(),
                                 "--mode", mode, "--lifetime", std::to_string(lifetime.count())},
        output_);
    for (int i = 0; i < 1500 && !fs::exists(ready); ++i) {
      if (child_->exited()) break;
      std::this_thread::sleep_for(20ms);
    }
    if (!fs::exists(ready)) {
      throw std::runtime_error("the SMTP server did not start: " + output());
    }
    port_ = std::stol(testsupport::read_file(ready));
  }

  long port() const { return port_; }

  // The n-th stored message (from 1): ".eml" for the bytes as received,
  // ".json" for the envelope and the message as Python's email package reads it.
  fs::path message_file(int n, const char* ext) const { return store_ / (std::to_string(n) + ext); }
  nlohmann::json received(int n) const {
    return nlohmann::json::parse(testsupport::read_file(message_file(n, ".json")));
  }

  // The session events so far, one a line ("AUTH PLAIN accepted", "DATA stored 1", "QUIT").
  std::string events() const { return testsupport::read_file(store_ / "events.log"); }
  std::string output() const { return testsupport::read_file(output_); }

  // Waits, at most `limit`, until the events hold `text`; whether they do.
  bool wait_for_events(const std::string& text, std::chrono::milliseconds limit) const {
    return testsupport::wait_for([&] { return events().find(text) != std::string::npos; }, limit);
  }

 private:
  fs::path store_;
  fs::path output_;
  std::unique_ptr<Subprocess> child_;
  long port_ = 0;
};

}  // namespace smtp_fixture
