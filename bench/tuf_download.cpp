// Refresh, download and verification of one large target from a TUF
// repository on 127.0.0.1: Morvane's client (tuf-conformance-client, on the
// same src/tuf code the program uses) against tuf-js's Updater
// (tests/tuf/tufjs_client.mjs, the same command line), in the same run.
//
// The benchmark writes a repository with consistent snapshots (ed25519 keys,
// version 1 of every role) whose targets role lists one file of SIZE MiB of
// pseudo-random bytes with its sha256 and sha512, as the publisher lists
// release archives. A small HTTPS server in this process (HTTP/1.1 with
// persistent connections, a thread per connection, a certificate of a
// certificate authority made for the run) serves it from disk. Both clients
// trust a bundle of the system's authorities and that one. Each run starts
// a client with `download` on a fresh metadata directory holding only the
// trusted root.json and an empty target directory, so it makes the whole
// fresh-refresh sequence and then the download; it must exit with 0 and
// leave the whole file behind. Then the same client runs `refresh` on what
// it left: a search that finds nothing new. Runs alternate between the
// clients after one warm-up run each. Times are wall times from fork to
// reaping; peak RSS is the child's ru_maxrss from wait4(2). A forked child
// starts with this process's resident pages, so this process's own RSS at
// the moment of the fork (printed) is a floor of every peak figure. The
// server counts the connections and the bytes on the wire of each run, and
// of one lone timestamp.json fetch for comparison.
//
// Usage: bench_tuf_download [SIZE_MIB [RUNS]]   (default: 100 5)
// Needs node on PATH and tests/tuf/node_modules (scripts/install-deps) for
// the tuf-js side; without them only Morvane's client is measured.
// Prints figures only; the exit status is 0 whether the targets are met or
// not, 1 when a run could not be measured.

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "tuf/canonical_json.h"
#include "tuf/fetcher.h"
#include "tuf/keys.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr double kTimeRatioTarget = 0.5;
constexpr double kSearchBytesTarget = 1.2;
constexpr long kRssTargetKib = 16 * 1024;
constexpr auto kRunTimeout = 300s;
constexpr const char* kTargetName = "big.bin";
constexpr const char* kExpires = "2099-01-01T00:00:00Z";

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// ---- the repository ---------------------------------------------------------

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

class Digest {
 public:
  explicit Digest(const EVP_MD* md) : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), md, nullptr) != 1) {
      throw std::runtime_error("cannot set up a digest");
    }
  }
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(context_.get(), data, size); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &size);
    std::string out;
    for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> context_;
};

struct TargetDigests {
  std::uint64_t length = 0;
  std::string sha256;
  std::string sha512;
};

// Writes `size` pseudo-random bytes to `path` in 1 MiB blocks and hashes
// them on the way.
TargetDigests write_target(const fs::path& path, std::uint64_t size) {
  Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.get() < 0) throw_errno("open " + path.string());
  Digest sha256(EVP_sha256());
  Digest sha512(EVP_sha512());
  std::vector<std::uint64_t> block(128 * 1024);
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (std::uint64_t written = 0; written < size;) {
    for (std::uint64_t& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(size - written, block.size() * sizeof(std::uint64_t)));
    sha256.update(block.data(), n);
    sha512.update(block.data(), n);
    const char* data = reinterpret_cast<const char*>(block.data());
    for (std::size_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), data + done, n - done);
      if (w < 0) throw_errno("write " + path.string());
      done += static_cast<std::size_t>(w);
    }
    written += n;
  }
  return {size, sha256.hex(), sha512.hex()};
}

json common(const char* type) {
  return {{"_type", type}, {"spec_version", "1.0.31"}, {"version", 1}, {"expires", kExpires}};
}

std::string signed_document(const json& signed_part, const tuf::PrivateKey& key) {
  const json document = {
      {"signed", signed_part},
      {"signatures",
       {{{"keyid", key.keyid()}, {"sig", key.sign_hex(tuf::canonical_json(signed_part))}}}}};
  return document.dump(1) + "\n";
}

// Writes metadata/ and targets/ below `root_dir`; returns the root.json bytes.
std::string write_repository(const fs::path& root_dir, std::uint64_t size) {
  const fs::path metadata = root_dir / "metadata";
  const fs::path targets = root_dir / "targets";
  fs::create_directories(metadata);
  fs::create_directories(targets);

  const fs::path staging = targets / "staging";
  const TargetDigests digests = write_target(staging, size);
  fs::rename(staging, targets / fmt::format("{}.{}", digests.sha256, kTargetName));

  std::vector<std::pair<std::string, tuf::PrivateKey>> keys;
  json root = common("root");
  root["consistent_snapshot"] = true;
  root["keys"] = json::object();
  root["roles"] = json::object();
  for (const char* role : {"root", "timestamp", "snapshot", "targets"}) {
    tuf::PrivateKey key = tuf::PrivateKey::generate(tuf::KeyType::kEd25519);
    root["keys"][key.keyid()] = key.public_json();
    root["roles"][role] = {{"keyids", {key.keyid()}}, {"threshold", 1}};
    keys.emplace_back(role, std::move(key));
  }
  auto key_of = [&](std::string_view role) -> const tuf::PrivateKey& {
    return std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == role; })
        ->second;
  };

  json target_list = common("targets");
  target_list["targets"] = {
      {kTargetName,
       {{"length", digests.length},
        {"hashes", {{"sha256", digests.sha256}, {"sha512", digests.sha512}}}}}};
  const std::string targets_bytes = signed_document(target_list, key_of("targets"));
  json snapshot = common("snapshot");
  snapshot["meta"] = {{"targets.json", {{"version", 1}}}};
  const std::string snapshot_bytes = signed_document(snapshot, key_of("snapshot"));
  json timestamp = common("timestamp");
  timestamp["meta"] = {{"snapshot.json", {{"version", 1}}}};
  const std::string timestamp_bytes = signed_document(timestamp, key_of("timestamp"));
  const std::string root_bytes = signed_document(root, key_of("root"));

  bench::write_file(metadata / "1.root.json", root_bytes);
  bench::write_file(metadata / "timestamp.json", timestamp_bytes);
  bench::write_file(metadata / "1.snapshot.json", snapshot_bytes);
  bench::write_file(metadata / "1.targets.json", targets_bytes);
  return root_bytes;
}

// ---- the server -------------------------------------------------------------

struct SslCtxDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Cert = std::unique_ptr<X509, X509Deleter>;

[[noreturn]] void throw_tls(const std::string& what) {
  throw std::runtime_error(what + " failed (OpenSSL)");
}

Pkey make_key() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw_tls("EC key generation");
  return key;
}

// A certificate for `name` with `key`, signed by `issuer_key` (as
// `issuer`, or itself when null), valid for a day.
Cert make_cert(const char* name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               long serial) {
  Cert cert(X509_new());
  if (!cert) throw_tls("X509_new");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::vector<std::pair<int, const char*>> extensions =
      ca ? std::vector<std::pair<int, const char*>>{{NID_basic_constraints, "critical,CA:TRUE"},
                                                    {NID_key_usage, "critical,keyCertSign"}}
         : std::vector<std::pair<int, const char*>>{
               {NID_basic_constraints, "critical,CA:FALSE"},
               {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
               {NID_ext_key_usage, "serverAuth"}};
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) throw_tls("a certificate extension");
    X509_add_ext(cert.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) throw_tls("X509_sign");
  return cert;
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The distribution's bundle of certificate authorities, which a client that
// trusts the system's loads.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

struct Tls {
  SslCtx server;
  fs::path ca_file;          // the system's authorities and the benchmark's own
  std::size_t ca_count = 0;  // certificates in it
};

// A certificate authority of the benchmark's own and a server certificate
// for 127.0.0.1 that it signed. The clients trust a bundle of the system's
// authorities followed by this one, so that they load a trust store of the
// usual size.
Tls make_tls(const fs::path& dir) {
  const Pkey ca_key = make_key();
  const Cert ca = make_cert("Morvane benchmark CA", ca_key.get(), nullptr, ca_key.get(), true, 1);
  const Pkey server_key = make_key();
  const Cert server = make_cert("127.0.0.1", server_key.get(), ca.get(), ca_key.get(), false, 2);

  Tls tls;
  std::string bundle;
  std::error_code error;
  if (fs::is_regular_file(kSystemBundle, error)) bundle = bench::read_file(kSystemBundle);
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  bundle += pem_of(ca.get());
  for (std::size_t at = bundle.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = bundle.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++tls.ca_count;
  }
  tls.ca_file = dir / "ca-bundle.pem";
  bench::write_file(tls.ca_file, bundle);

  tls.server.reset(SSL_CTX_new(TLS_server_method()));
  if (!tls.server || SSL_CTX_use_certificate(tls.server.get(), server.get()) != 1 ||
      SSL_CTX_use_PrivateKey(tls.server.get(), server_key.get()) != 1) {
    throw_tls("the server's TLS set-up");
  }
  SSL_CTX_set_min_proto_version(tls.server.get(), TLS1_2_VERSION);
  return tls;
}

// What the server saw of the clients: TCP connections accepted, and the
// bytes that went over them both ways (TLS records and all, as the kernel
// counted them).
struct Traffic {
  int connections = 0;
  std::uint64_t bytes = 0;
};

// Serves the files below one directory over HTTPS (HTTP/1.1 with persistent
// connections, as web servers do) on 127.0.0.1: a thread accepts, and each
// connection is served by a thread of its own until the client closes it,
// it stays idle for 5 s, or the server stops. Stops and joins in the
// destructor. Paths with ".." or other odd characters get 404.
class FileServer {
 public:
  FileServer(fs::path root, SSL_CTX* tls) : root_(std::move(root)), tls_(tls) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw_errno("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      const int error = errno;
      ::close(listener_);
      errno = error;
      throw_errno("listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FileServer() {
    stop_ = true;
    thread_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mutex_);
      connections.swap(connections_);
    }
    for (std::thread& t : connections) t.join();
    ::close(listener_);
  }
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  [[nodiscard]] std::string url(std::string_view dir) const {
    return fmt::format("https://127.0.0.1:{}/{}/", port_, dir);
  }
  [[nodiscard]] int requests() const { return requests_; }

  // The traffic since the last call, once every connection has closed (at
  // most 10 s after the clients went).
  Traffic take() {
    for (int i = 0; i < 1000 && open_ > 0; ++i) std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mutex_);
    const Traffic traffic = traffic_;
    traffic_ = {};
    return traffic;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      ++open_;
      std::lock_guard lock(mutex_);
      ++traffic_.connections;
      connections_.emplace_back([this, connection] { converse(connection); });
    }
  }

  void converse(int socket) {
    const Fd owned(socket);
    const timeval timeout{5, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(tls_), &SSL_free);
    if (ssl && SSL_set_fd(ssl.get(), socket) == 1 && SSL_accept(ssl.get()) == 1) {
      try {
        std::string pending;
        while (answer(ssl.get(), socket, pending)) {
        }
      } catch (const std::exception&) {
        // The client went away; the next one is served all the same.
      }
      SSL_shutdown(ssl.get());
    }
    tcp_info info{};
    socklen_t size = sizeof info;
    std::uint64_t bytes = 0;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) == 0) {
      bytes = info.tcpi_bytes_received + info.tcpi_bytes_acked;
    }
    {
      std::lock_guard lock(mutex_);
      traffic_.bytes += bytes;
    }
    --open_;
  }

  // Reads one request (the bytes after it stay in `pending`) and answers
  // it. False when the connection is to close.
  bool answer(SSL* ssl, int socket, std::string& pending) {
    char buffer[4096];
    const bench::Clock::time_point idle_since = bench::Clock::now();
    while (pending.find("\r\n\r\n") == std::string::npos) {
      if (pending.size() > 16384 || stop_) return false;
      if (SSL_pending(ssl) == 0) {
        pollfd readable{socket, POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0) {
          if (bench::Clock::now() - idle_since > 5s) return false;
          continue;
        }
      }
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t head_end = pending.find("\r\n\r\n") + 4;
    std::string head = pending.substr(0, head_end);
    pending.erase(0, head_end);
    ++requests_;
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool close = head.find("\r\nconnection: close") != std::string::npos;
    const std::size_t first_space = head.find(' ');
    const std::size_t second_space = head.find(' ', first_space + 1);
    std::string path = first_space == std::string::npos || second_space == std::string::npos
                           ? std::string()
                           : head.substr(first_space + 1, second_space - first_space - 1);
    const bool plain = path.starts_with('/') && path.find("..") == std::string::npos &&
                       std::all_of(path.begin(), path.end(), [](char c) {
                         return std::isalnum(static_cast<unsigned char>(c)) || c == '/' ||
                                c == '.' || c == '-' || c == '_';
                       });
    const Fd file(plain ? ::open((root_ / path.substr(1)).c_str(), O_RDONLY | O_CLOEXEC) : -1);
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      // A page of the size web servers send with a 404.
      const std::string page =
          "<html><head><title>404 Not Found</title></head><body><h1>404 Not "
          "Found</h1></body></html>\n";
      send_all(ssl, fmt::format("HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n"
                                "Content-Length: {}\r\n\r\n{}",
                                page.size(), page));
      return !close;
    }
    send_all(ssl, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                              "Content-Length: {}\r\n\r\n",
                              status.st_size));
    std::vector<char> block(256 * 1024);
    for (off_t offset = 0; offset < status.st_size;) {
      const ssize_t n = ::pread(file.get(), block.data(), block.size(), offset);
      if (n <= 0) return false;
      send_all(ssl, std::string_view(block.data(), static_cast<std::size_t>(n)));
      offset += n;
    }
    return !close;
  }

  static void send_all(SSL* ssl, std::string_view text) {
    while (!text.empty()) {
      const int n = SSL_write(ssl, text.data(), static_cast<int>(text.size()));
      if (n <= 0) throw std::runtime_error("send");
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  fs::path root_;
  SSL_CTX* tls_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> open_{0};
  std::mutex mutex_;
  Traffic traffic_;                       // guarded by mutex_
  std::vector<std::thread> connections_;  // guarded by mutex_
  std::thread thread_;
};

// ---- the clients -------------------------------------------------------------

struct RunResult {
  double seconds = 0;
  long max_rss_kib = 0;
  long parent_rss_kib = 0;
  Traffic traffic;
};

long current_rss_kib() {
  return bench::status_field(bench::read_file("/proc/self/status"), "VmRSS").value_or(0);
}

// Runs argv with standard output and standard error in `log`, waits at most
// kRunTimeout (then kills it). Throws unless it exits with 0.
RunResult run_child(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  std::vector<std::string> copies = argv;
  for (std::string& a : copies) args.push_back(a.data());
  args.push_back(nullptr);

  RunResult result;
  result.parent_rss_kib = current_rss_kib();
  std::fflush(stdout);
  std::fflush(stderr);
  const bench::Clock::time_point start = bench::Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw_errno("fork");
  if (pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) ::_exit(126);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::close(out);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw_errno("wait4");
    if (bench::Clock::now() - start > kRunTimeout) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      throw std::runtime_error(fmt::format("{} did not finish within {} s", argv[0],
                                           std::chrono::seconds(kRunTimeout).count()));
    }
    std::this_thread::sleep_for(1ms);
  }
  result.seconds = bench::seconds_since(start);
  result.max_rss_kib = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(
        fmt::format("{} failed (wait status {}):\n{}", argv[0], status, bench::read_file(log)));
  }
  return result;
}

std::optional<fs::path> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

struct Client {
  std::string name;
  std::vector<std::string> command;  // before the options
  std::vector<RunResult> runs;       // downloads
  std::vector<RunResult> searches;   // refreshes that find nothing new
};

struct Setup {
  fs::path base;
  std::string root_bytes;
  std::string metadata_url;
  std::string targets_url;
  std::uint64_t size = 0;
  FileServer* server = nullptr;
};

// `download` on a fresh metadata and target directory: the whole fresh
// refresh, then the download.
RunResult run_download(const Client& client, const Setup& setup) {
  const fs::path metadata = setup.base / "client" / "metadata";
  const fs::path targets = setup.base / "client" / "targets";
  fs::remove_all(setup.base / "client");
  fs::create_directories(metadata);
  fs::create_directories(targets);
  bench::write_file(metadata / "root.json", setup.root_bytes);
  std::vector<std::string> argv = client.command;
  for (const std::string& a :
       {std::string("--metadata-url"), setup.metadata_url, std::string("--metadata-dir"),
        metadata.string(), std::string("--target-name"), std::string(kTargetName),
        std::string("--target-dir"), targets.string(), std::string("--target-base-url"),
        setup.targets_url, std::string("download")}) {
    argv.push_back(a);
  }
  (void)setup.server->take();
  RunResult result = run_child(argv, setup.base / "client.log");
  result.traffic = setup.server->take();
  std::uintmax_t found = 0;
  for (const auto& entry : fs::directory_iterator(targets)) found += entry.file_size();
  if (found != setup.size) {
    throw std::runtime_error(
        fmt::format("{} left {} bytes in its target dir, not {}", client.name, found, setup.size));
  }
  return result;
}

// `refresh` on the metadata directory the last download left: an update
// search that finds nothing new (the next root version is not there, the
// timestamp has not changed).
RunResult run_search(const Client& client, const Setup& setup) {
  std::vector<std::string> argv = client.command;
  for (const std::string& a :
       {std::string("--metadata-url"), setup.metadata_url, std::string("--metadata-dir"),
        (setup.base / "client" / "metadata").string(), std::string("refresh")}) {
    argv.push_back(a);
  }
  (void)setup.server->take();
  RunResult result = run_child(argv, setup.base / "client.log");
  result.traffic = setup.server->take();
  return result;
}

// timestamp.json alone, by a fetcher of this process on a connection of its
// own: what the least a search can cost is.
Traffic fetch_timestamp(const Setup& setup, const fs::path& ca_file) {
  (void)setup.server->take();
  {
    tuf::FetcherOptions options;
    options.ca_file = ca_file.string();
    tuf::Fetcher fetcher(options);
    (void)fetcher.fetch_bytes(setup.metadata_url + "timestamp.json", 16384,
                              tuf::RequestKind::kMetadata);
  }
  return setup.server->take();
}

double mean_seconds(const std::vector<RunResult>& runs) {
  double sum = 0;
  for (const RunResult& r : runs) sum += r.seconds;
  return sum / static_cast<double>(runs.size());
}
double min_seconds(const std::vector<RunResult>& runs) {
  double best = runs.front().seconds;
  for (const RunResult& r : runs) best = std::min(best, r.seconds);
  return best;
}
long peak_rss(const std::vector<RunResult>& runs) {
  long peak = 0;
  for (const RunResult& r : runs) peak = std::max(peak, r.max_rss_kib);
  return peak;
}
// Connections and bytes of a kind of run: the same in every run, so the
// largest stands for all.
Traffic most_traffic(const std::vector<RunResult>& runs) {
  Traffic most;
  for (const RunResult& r : runs) {
    most.connections = std::max(most.connections, r.traffic.connections);
    most.bytes = std::max(most.bytes, r.traffic.bytes);
  }
  return most;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    if (size_mib == 0 || runs < 1) {
      fmt::print(stderr, "usage: bench_tuf_download [SIZE_MIB [RUNS]]\n");
      return 1;
    }
    bench::TempDir dir("morvane-bench-tuf");
    Setup setup;
    setup.base = dir.path();
    setup.size = size_mib * 1024 * 1024;
    setup.root_bytes = write_repository(dir.path() / "repo", setup.size);
    const Tls tls = make_tls(dir.path());
    // Both clients trust the bundle: ours through the conformance client's
    // variable, tuf-js (node) on top of its own authorities.
    ::setenv("TUF_CLIENT_CA_FILE", tls.ca_file.c_str(), 1);
    ::setenv("NODE_EXTRA_CA_CERTS", tls.ca_file.c_str(), 1);
    FileServer server(dir.path() / "repo", tls.server.get());
    setup.server = &server;
    setup.metadata_url = server.url("metadata");
    setup.targets_url = server.url("targets");

    std::vector<Client> clients;
    clients.push_back({"morvane", {MORVANE_TUF_CLIENT}, {}, {}});
    const std::optional<fs::path> node = find_on_path("node");
    const fs::path tufjs = MORVANE_TUFJS_CLIENT;
    const bool have_tufjs =
        node && fs::exists(tufjs) && fs::exists(tufjs.parent_path() / "node_modules" / "tuf-js");
    if (have_tufjs) clients.push_back({"tuf-js", {node->string(), tufjs.string()}, {}, {}});

    fmt::print("TUF download benchmark: refresh + download + verification (sha256, sha512)\n");
    fmt::print(
        "of a {} MiB target over HTTPS from 127.0.0.1 (persistent connections); 1 warm-up + {} "
        "timed runs per client, alternating, each followed by a search that finds nothing new\n",
        size_mib, runs);
    fmt::print("trust store of the clients: {} certificates ({} and the benchmark's own)\n",
               tls.ca_count, kSystemBundle);
    if (!have_tufjs) {
      fmt::print("tuf-js: not available (needs node on PATH and {}/node_modules)\n",
                 tufjs.parent_path().string());
    }
    for (const Client& c : clients) (void)run_download(c, setup);
    long parent_rss = 0;
    for (int i = 0; i < runs; ++i) {
      for (Client& c : clients) {
        c.runs.push_back(run_download(c, setup));
        parent_rss = std::max(parent_rss, c.runs.back().parent_rss_kib);
        c.searches.push_back(run_search(c, setup));
      }
    }
    const Traffic timestamp = fetch_timestamp(setup, tls.ca_file);

    fmt::print("\n{:<9} {:>9} {:>9} {:>12} {:>6} {:>12}   {:>9} {:>6} {:>9}\n", "client",
               "download", "min", "peak RSS", "conns", "bytes", "search", "conns", "bytes");
    for (const Client& c : clients) {
      const Traffic download = most_traffic(c.runs);
      const Traffic search = most_traffic(c.searches);
      fmt::print("{:<9} {:>7.3f} s {:>7.3f} s {:>12} {:>6} {:>12}   {:>7.3f} s {:>6} {:>9}\n",
                 c.name, mean_seconds(c.runs), min_seconds(c.runs),
                 bench::format_kib(peak_rss(c.runs)), download.connections, download.bytes,
                 mean_seconds(c.searches), search.connections, search.bytes);
    }
    fmt::print("one timestamp.json fetch on one connection: {} connection(s), {} bytes\n",
               timestamp.connections, timestamp.bytes);
    fmt::print("(this process's RSS when it forked the clients, a floor of the peak figures: {})\n",
               bench::format_kib(parent_rss));
    fmt::print("{} requests served\n", server.requests());

    fmt::print("\nTargets\n");
    if (have_tufjs) {
      const double ratio = mean_seconds(clients[0].runs) / mean_seconds(clients[1].runs);
      fmt::print("  download time at most {:.1f}x tuf-js's: {:.2f}x  -> {}\n", kTimeRatioTarget,
                 ratio, bench::met(ratio <= kTimeRatioTarget));
    } else {
      fmt::print("  download time at most {:.1f}x tuf-js's: not measured\n", kTimeRatioTarget);
    }
    const long rss = peak_rss(clients[0].runs);
    fmt::print("  peak RSS at most {}: {}  -> {}\n", bench::format_kib(kRssTargetKib),
               bench::format_kib(rss), bench::met(rss <= kRssTargetKib));
    const Traffic search = most_traffic(clients[0].searches);
    const double bytes_ratio = static_cast<double>(search.bytes) /
                               static_cast<double>(std::max<std::uint64_t>(timestamp.bytes, 1));
    fmt::print(
        "  a search with nothing new on one connection, at most {:.1f}x the bytes of one "
        "timestamp fetch: {} connection(s), {:.2f}x  -> {}\n",
        kSearchBytesTarget, search.connections, bytes_ratio,
        bench::met(search.connections == 1 && bytes_ratio <= kSearchBytesTarget));
    return 0;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    fmt::print(stderr, "bench_tuf_download: {}\n", e.what());
    return 1;
  }
}
