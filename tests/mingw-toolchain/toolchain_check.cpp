// Checks that the libraries built for Windows link statically into one
// program and work there: libcurl has the OpenSSL backend, exactly the
// protocols the program speaks and takes the Windows certificate store;
// OpenSSL hashes and makes and checks an ed25519 signature; libarchive writes
// and reads back a .tar.gz; fmt and nlohmann-json work header-only. Given an
// https URL, the CA of its server and another CA, also fetches the URL over
// TLS, which must succeed with the first CA and fail verification with the
// other. Prints one line per check and exits 0 when all passed.
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

// curl.h first: it brings in winsock2.h, which must come before the
// windows.h that archive.h includes.
#include <curl/curl.h>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++failures;
}

size_t append_body(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

CURLcode fetch(const std::string& url, const std::string& ca_file, long& status,
               std::string& body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 20L);
  const CURLcode result = curl_easy_perform(easy.get());
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  return result;
}

void check_https(const std::string& url, const std::string& ca_file,
                 const std::string& other_ca_file) {
  long status = 0;
  std::string body;
  CURLcode result = fetch(url, ca_file, status, body);
  check(result == CURLE_OK && status == 200 && body == "morvane toolchain check\n",
        fmt::format("libcurl fetched {} over TLS: {}, status {}", url, curl_easy_strerror(result),
                    status));
  body.clear();
  result = fetch(url, other_ca_file, status, body);
  check(result == CURLE_PEER_FAILED_VERIFICATION && body.empty(),
        fmt::format("libcurl refused {} under another CA: {}", url, curl_easy_strerror(result)));
}

void check_curl(const std::vector<std::string>& https) {
  check(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK, "curl_global_init");
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::set<std::string> protocols;
  for (const char* const* p = info->protocols; *p != nullptr; ++p) protocols.insert(*p);
  std::string names;
  for (const auto& p : protocols) names += (names.empty() ? "" : " ") + p;
  check(protocols == std::set<std::string>{"http", "https", "smtp", "smtps"},
        "libcurl " + std::string(info->version) + " protocols: " + names);
  const std::string tls = info->ssl_version != nullptr ? info->ssl_version : "";
  check(tls.rfind("OpenSSL/3.", 0) == 0, "libcurl TLS backend: " + tls);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  check(easy != nullptr && curl_easy_setopt(easy.get(), CURLOPT_SSL_OPTIONS,
                                            long{CURLSSLOPT_NATIVE_CA}) == CURLE_OK,
        "libcurl takes CURLSSLOPT_NATIVE_CA");
  if (https.size() == 3) check_https(https[0], https[1], https[2]);
  curl_global_cleanup();
}

void check_openssl() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  const char text[] = "abc";
  EVP_Digest(text, 3, digest.data(), &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  check(hex == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
        "OpenSSL SHA-256 of \"abc\"");

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  bool verified = false;
  if (key) {
    std::array<unsigned char, 64> signature{};
    size_t signature_size = signature.size();
    const auto* message = reinterpret_cast<const unsigned char*>("signed release");
    const size_t message_size = std::strlen("signed release");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sign(EVP_MD_CTX_new(),
                                                                 &EVP_MD_CTX_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> verify(EVP_MD_CTX_new(),
                                                                   &EVP_MD_CTX_free);
    verified =
        EVP_DigestSignInit(sign.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestSign(sign.get(), signature.data(), &signature_size, message, message_size) == 1 &&
        EVP_DigestVerifyInit(verify.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(verify.get(), signature.data(), signature_size, message, message_size) ==
            1;
  }
  check(verified, "OpenSSL ed25519 key, signature and verification");
}

void check_libarchive() {
  const std::string content = "restic engine\n";
  std::vector<char> buffer(64 * 1024);
  size_t used = 0;
  {
    std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_new(),
                                                                &archive_write_free);
    archive_write_set_format_pax_restricted(out.get());
    archive_write_add_filter_gzip(out.get());
    archive_write_open_memory(out.get(), buffer.data(), buffer.size(), &used);
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        &archive_entry_free);
    archive_entry_set_pathname(entry.get(), "morvane/engine.txt");
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
    archive_write_header(out.get(), entry.get());
    archive_write_data(out.get(), content.data(), content.size());
    archive_write_close(out.get());
  }
  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), &archive_read_free);
  archive_read_support_format_tar(in.get());
  archive_read_support_filter_gzip(in.get());
  std::string name, read_back;
  archive_entry* entry = nullptr;
  if (archive_read_open_memory(in.get(), buffer.data(), used) == ARCHIVE_OK &&
      archive_read_next_header(in.get(), &entry) == ARCHIVE_OK) {
    name = archive_entry_pathname(entry);
    std::array<char, 256> block{};
    la_ssize_t n;
    while ((n = archive_read_data(in.get(), block.data(), block.size())) > 0)
      read_back.append(block.data(), static_cast<size_t>(n));
  }
  check(
      used > 0 && name == "morvane/engine.txt" && read_back == content,
      fmt::format("{} wrote and read back a .tar.gz of {} bytes", archive_version_string(), used));
}

void check_json() {
  const auto doc = nlohmann::ordered_json::parse(R"({"b": 1, "a": [true, "x"]})");
  check(doc.dump() == R"({"b":1,"a":[true,"x"]})", "nlohmann-json ordered_json round trip");
}

// The arguments are ASCII (a URL and a path); anything else is refused.
std::string narrow(const wchar_t* text) {
  std::string out;
  for (; *text != L'\0'; ++text) {
    if (*text > 0x7f) return {};
    out += static_cast<char>(*text);
  }
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  check(argc >= 1 && argv[0] != nullptr && argv[0][0] != L'\0', "wmain has its arguments");
  std::vector<std::string> https;
  for (int i = 1; i < argc && i <= 3; ++i) https.push_back(narrow(argv[i]));
  check_curl(https);
  check_openssl();
  check_libarchive();
  check_json();
  std::printf("%s\n", failures == 0 ? "all checks passed" : "some checks FAILED");
  return failures == 0 ? 0 : 1;
}
