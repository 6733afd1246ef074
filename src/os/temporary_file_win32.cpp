#include "os/temporary_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "os/wide_win32.h"

namespace os {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_error(const char* what, const fs::path& path, std::error_code error) {
  throw fs::filesystem_error(what, path, error);
}

class Token {
 public:
  Token() {
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &handle_)) handle_ = nullptr;
  }
  ~Token() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  [[nodiscard]] HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

// The current user's SID, from the process's token, as bytes.
std::vector<unsigned char> current_user_sid(const fs::path& dir) {
  const Token token;
  if (token.get() == nullptr) {
    throw_error("cannot read the process's access token", dir, win32::last_error());
  }
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) {
    throw_error("cannot read the current user from the access token", dir, win32::last_error());
  }
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid;
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return {bytes, bytes + ::GetLengthSid(sid)};
}

// A security descriptor that makes `sid` the owner and allows `sid` alone
// every access. Its access list is protected: nothing is inherited from the
// directory. Points into `sid`, which must outlive it.
class OwnerOnly {
 public:
  OwnerOnly(std::vector<unsigned char>& sid, const fs::path& dir) {
    const PSID user = sid.data();
    const DWORD acl_size =
        sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(user);
    acl_.resize((acl_size + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    if (!::InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorOwner(&descriptor_, user, FALSE) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      throw_error("cannot describe the access of a temporary file", dir, win32::last_error());
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  [[nodiscard]] SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::vector<DWORD> acl_;  // DWORD-aligned, as an ACL must be
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

fs::path temporary_directory() {
  std::wstring buffer(MAX_PATH + 1, L'\0');
  const DWORD length = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  if (length == 0 || length >= buffer.size()) {
    throw fs::filesystem_error(
        "cannot find the temporary directory",
        length == 0 ? win32::last_error() : std::make_error_code(std::errc::filename_too_long));
  }
  buffer.resize(length);
  return fs::path(buffer);
}

NewFile create_temporary_file(std::string_view prefix, std::string_view suffix) {
  const fs::path dir = temporary_directory();
  std::vector<unsigned char> sid = current_user_sid(dir);
  OwnerOnly security(sid, dir);
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Nothing with a destructor in a thread_local: the Windows build's
  // runtime runs it after freeing the thread's storage for it.
  static_assert(std::is_trivially_destructible_v<std::mt19937_64>);
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, sizeof kChars - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 8; ++i) name += kChars[pick(generator)];
    name += suffix;
    const fs::path candidate = dir / win32::to_wide(name);
    // CREATE_NEW fails on anything at the path, a link included.
    const HANDLE handle =
        ::CreateFileW(candidate.c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.attributes(),
                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      // A directory of that name gives "access denied".
      const bool taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
                         (error == ERROR_ACCESS_DENIED &&
                          ::GetFileAttributesW(candidate.c_str()) != INVALID_FILE_ATTRIBUTES);
      if (taken) continue;
      throw_error("cannot create a temporary file", candidate, win32::error_of(error));
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
    if (fd < 0) {
      const int error = errno;
      ::CloseHandle(handle);
      ::DeleteFileW(candidate.c_str());
      throw_error("cannot open a temporary file", candidate,
                  std::error_code(error, std::generic_category()));
    }
    return {FileDescriptor(fd), candidate};
  }
  throw_error("cannot create a temporary file", dir / prefix,
              std::make_error_code(std::errc::file_exists));
}

}  // namespace os
