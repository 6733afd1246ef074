// Refresh, download and verification of one large target from a TUF
// repository on 127.0.0.1: Morvane's client (tuf-conformance-client, on the
// same src/tuf code the program uses) against tuf-js's Updater
// (tests/tuf/tufjs_client.mjs, the same command line), in the same run.
//
// The benchmark writes a repository with consistent snapshots (ed25519 keys,
// version 1 of every role) whose targets role lists one file of SIZE MiB of
// pseudo-random bytes with its sha256 and sha512, as the publisher lists
// release archives. A small HTTP/1.1 server in a thread of this process
// serves it from disk with sendfile(2), one request per connection. Each run
// starts a client with `download` on a fresh metadata directory holding only
// the trusted root.json and an empty target directory, so it makes the whole
// fresh-refresh sequence and then the download; it must exit with 0 and
// leave the whole file behind. Runs alternate between the clients after one
// warm-up run each. Times are wall times from fork to reaping; peak RSS is
// the child's ru_maxrss from wait4(2). A forked child starts with this
// process's resident pages, so this process's own RSS at the moment of the
// fork (printed) is a floor of every peak figure.
//
// Usage: bench_tuf_download [SIZE_MIB [RUNS]]   (default: 100 5)
// Needs node on PATH and tests/tuf/node_modules (scripts/install-deps) for
// the tuf-js side; without them only Morvane's client is measured.
// Prints figures only; the exit status is 0 whether the targets are met or
// not, 1 when a run could not be measured.

#include <fcntl.h>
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
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "tuf/canonical_json.h"
#include "tuf/keys.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr double kTimeRatioTarget = 0.5;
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

// Serves the files below one directory over HTTP/1.1 on 127.0.0.1, one GET
// per connection, from its own thread; stops and joins in the destructor.
// Paths with ".." or other odd characters get 404.
class FileServer {
 public:
  explicit FileServer(fs::path root) : root_(std::move(root)) {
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
    ::close(listener_);
  }
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  [[nodiscard]] std::string url(std::string_view dir) const {
    return fmt::format("http://127.0.0.1:{}/{}/", port_, dir);
  }
  [[nodiscard]] int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      Fd connection(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.get() < 0) continue;
      try {
        answer(connection.get());
      } catch (const std::exception&) {
        // The client went away; the next one is served all the same.
      }
    }
  }

  void answer(int socket) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd readable{socket, POLLIN, 0};
      if (head.size() > 16384 || ::poll(&readable, 1, 5000) <= 0) return;
      const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    ++requests_;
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
    Fd file(plain ? ::open((root_ / path.substr(1)).c_str(), O_RDONLY | O_CLOEXEC) : -1);
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      send_all(socket, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    send_all(socket, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                 "Content-Length: {}\r\nConnection: close\r\n\r\n",
                                 status.st_size));
    off_t offset = 0;
    while (offset < status.st_size) {
      const ssize_t sent = ::sendfile(socket, file.get(), &offset,
                                      static_cast<std::size_t>(status.st_size - offset));
      if (sent <= 0) return;
    }
    ::shutdown(socket, SHUT_WR);
    // Let the client read everything before the connection closes.
    pollfd closed{socket, POLLIN, 0};
    while (::poll(&closed, 1, 5000) > 0 && ::recv(socket, buffer, sizeof buffer, 0) > 0) {
    }
  }

  static void send_all(int socket, std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  fs::path root_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// ---- the clients -------------------------------------------------------------

struct RunResult {
  double seconds = 0;
  long max_rss_kib = 0;
  long parent_rss_kib = 0;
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
  std::vector<RunResult> runs;
};

struct Setup {
  fs::path base;
  std::string root_bytes;
  std::string metadata_url;
  std::string targets_url;
  std::uint64_t size = 0;
};

RunResult run_once(const Client& client, const Setup& setup) {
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
  const RunResult result = run_child(argv, setup.base / "client.log");
  std::uintmax_t found = 0;
  for (const auto& entry : fs::directory_iterator(targets)) found += entry.file_size();
  if (found != setup.size) {
    throw std::runtime_error(
        fmt::format("{} left {} bytes in its target dir, not {}", client.name, found, setup.size));
  }
  return result;
}

double mean_seconds(const Client& c) {
  double sum = 0;
  for (const RunResult& r : c.runs) sum += r.seconds;
  return sum / static_cast<double>(c.runs.size());
}
double min_seconds(const Client& c) {
  double best = c.runs.front().seconds;
  for (const RunResult& r : c.runs) best = std::min(best, r.seconds);
  return best;
}
long peak_rss(const Client& c) {
  long peak = 0;
  for (const RunResult& r : c.runs) peak = std::max(peak, r.max_rss_kib);
  return peak;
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
    FileServer server(dir.path() / "repo");
    setup.metadata_url = server.url("metadata");
    setup.targets_url = server.url("targets");

    std::vector<Client> clients;
    clients.push_back({"morvane", {MORVANE_TUF_CLIENT}, {}});
    const std::optional<fs::path> node = find_on_path("node");
    const fs::path tufjs = MORVANE_TUFJS_CLIENT;
    const bool have_tufjs =
        node && fs::exists(tufjs) && fs::exists(tufjs.parent_path() / "node_modules" / "tuf-js");
    if (have_tufjs) clients.push_back({"tuf-js", {node->string(), tufjs.string()}, {}});

    fmt::print("TUF download benchmark: refresh + download + verification (sha256, sha512)\n");
    fmt::print(
        "of a {} MiB target from 127.0.0.1; 1 warm-up + {} timed runs per client, "
        "alternating\n",
        size_mib, runs);
    if (!have_tufjs) {
      fmt::print("tuf-js: not available (needs node on PATH and {}/node_modules)\n",
                 tufjs.parent_path().string());
    }
    for (const Client& c : clients) (void)run_once(c, setup);
    long parent_rss = 0;
    for (int i = 0; i < runs; ++i) {
      for (Client& c : clients) {
        c.runs.push_back(run_once(c, setup));
        parent_rss = std::max(parent_rss, c.runs.back().parent_rss_kib);
      }
    }

    fmt::print("\n{:<9} {:>9} {:>9} {:>12}\n", "client", "mean", "min", "peak RSS");
    for (const Client& c : clients) {
      fmt::print("{:<9} {:>7.3f} s {:>7.3f} s {:>12}\n", c.name, mean_seconds(c), min_seconds(c),
                 bench::format_kib(peak_rss(c)));
    }
    fmt::print("(this process's RSS when it forked the clients, a floor of the peak figures: {})\n",
               bench::format_kib(parent_rss));
    fmt::print("{} requests served\n", server.requests());

    fmt::print("\nTargets\n");
    if (have_tufjs) {
      const double ratio = mean_seconds(clients[0]) / mean_seconds(clients[1]);
      fmt::print("  time at most {:.1f}x tuf-js's: {:.2f}x  -> {}\n", kTimeRatioTarget, ratio,
                 bench::met(ratio <= kTimeRatioTarget));
    } else {
      fmt::print("  time at most {:.1f}x tuf-js's: not measured\n", kTimeRatioTarget);
    }
    const long rss = peak_rss(clients[0]);
    fmt::print("  peak RSS at most {}: {}  -> {}\n", bench::format_kib(kRssTargetKib),
               bench::format_kib(rss), bench::met(rss <= kRssTargetKib));
    return 0;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    fmt::print(stderr, "bench_tuf_download: {}\n", e.what());
    return 1;
  }
}
