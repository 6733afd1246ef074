#include "os/trusted_directory.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <cwctype>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "os/wide_win32.h"
#include "os/windows_access.h"

namespace os {
namespace {

namespace fs = std::filesystem;
namespace wa = windows_access;

struct LocalFreer {
  void operator()(void* memory) const noexcept { ::LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (is_open()) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  [[nodiscard]] bool is_open() const {
    return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr;
  }
  [[nodiscard]] HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

[[noreturn]] void throw_error(const char* what, const fs::path& path, std::error_code error) {
  throw fs::filesystem_error(what, path, error);
}

std::string sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "an unreadable account";
  const LocalMemory hold(text);
  return win32::from_wide(text);
}

// "BUILTIN\Users", or "" when the account is unknown here.
std::string account_name(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use{};
  if (!::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) return "";
  const std::string user = win32::from_wide(name);
  const std::string group = win32::from_wide(domain);
  return group.empty() ? user : group + "\\" + user;
}

// The account the program runs as.
std::string own_user_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return "";
  const Handle token(raw);
  DWORD size = 0;
  (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return "";
  }
  return sid_text(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
}

// True when the Administrators or SYSTEM stand for the program: it runs
// elevated or as SYSTEM.
bool runs_as_administrator(const std::string& user_sid) {
  if (user_sid == wa::kSystem) return true;
  unsigned char sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size)) return false;
  BOOL member = FALSE;
  return ::CheckTokenMembership(nullptr, sid, &member) && member;
}

wa::AccessEntry entry_of(const void* ace) {
  const auto* header = static_cast<const ACE_HEADER*>(ace);
  wa::AccessEntry entry;
  entry.flags = header->AceFlags;
  PSID sid = nullptr;
  switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
      // A callback entry allows under a condition: taken as allowing always.
      const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
      entry.kind = wa::EntryKind::kAllow;
      entry.mask = allowed->Mask;
      sid = const_cast<DWORD*>(&allowed->SidStart);
      break;
    }
    case ACCESS_DENIED_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_ACE_TYPE:
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
      entry.kind = wa::EntryKind::kDeny;
      return entry;
    default:
      entry.kind = wa::EntryKind::kOtherAllow;
      return entry;
  }
  entry.sid = sid_text(sid);
  entry.name = account_name(sid);
  return entry;
}

struct Entry {
  wa::DirectorySecurity security;
  bool is_directory = false;
  bool is_link = false;  // a symbolic link or a junction
};

// What `path` itself is, and its security: a link is not followed.
Entry read_entry(const fs::path& path) {
  const Handle file(::CreateFileW(
      path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.is_open()) throw_error("cannot examine", path, win32::last_error());
  Entry entry;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    throw_error("cannot examine", path, win32::last_error());
  }
  entry.is_directory = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  entry.is_link =
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);

  PSID owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = ::GetSecurityInfo(file.get(), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &list, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) {
    throw_error("cannot read the permissions of", path, win32::error_of(status));
  }
  const LocalMemory hold(descriptor);
  if (owner != nullptr) {
    entry.security.owner_sid = sid_text(owner);
    entry.security.owner_name = account_name(owner);
  } else {
    entry.security.owner_name = "no account";
  }
  entry.security.has_access_list = list != nullptr;
  if (list != nullptr) {
    for (DWORD i = 0; i < list->AceCount; ++i) {
      void* ace = nullptr;
      if (!::GetAce(list, i, &ace)) {
        throw_error("cannot read the permissions of", path, win32::last_error());
      }
      entry.security.entries.push_back(entry_of(ace));
    }
  }
  return entry;
}

// The directories from the root down to `path`, each once.
std::vector<fs::path> chain_of(const fs::path& path) {
  std::vector<fs::path> chain;
  fs::path prefix;
  for (const fs::path& name : path) {
    prefix /= name;
    if (name.empty() || !prefix.has_root_directory()) continue;
    // The root of a network share cannot be opened as a directory.
    if (prefix == prefix.root_path() && prefix.root_name().native().size() > 2) continue;
    chain.push_back(prefix);
  }
  return chain;
}

// The path that `path` leads to, links resolved, in the usual notation.
fs::path final_path(const fs::path& path) {
  const Handle file(::CreateFileW(path.c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.is_open()) throw_error("cannot examine", path, win32::last_error());
  std::wstring text(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size =
        ::GetFinalPathNameByHandleW(file.get(), text.data(), static_cast<DWORD>(text.size()), 0);
    if (size == 0) throw_error("cannot follow the links of", path, win32::last_error());
    if (size < text.size()) {
      text.resize(size);
      break;
    }
    text.resize(size);
  }
  if (text.rfind(L"\\\\?\\UNC\\", 0) == 0) return fs::path(L"\\\\" + text.substr(8));
  if (text.rfind(L"\\\\?\\", 0) == 0) return fs::path(text.substr(4));
  return fs::path(text);
}

bool same_place(const fs::path& a, const fs::path& b) {
  auto plain = [](const fs::path& p) {
    std::wstring text = p.lexically_normal().native();
    while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
    for (wchar_t& c : text) c = static_cast<wchar_t>(::towlower(c));
    return text;
  };
  return plain(a) == plain(b);
}

class Check {
 public:
  explicit Check(const fs::path& asked) : asked_(asked), user_(own_user_sid()) {}

  void run() {
    const fs::path absolute = fs::absolute(asked_);
    if (check_chain(absolute)) check_chain(final_path(absolute));
  }

 private:
  // Checks each directory of `path`; says whether a link lies on it.
  bool check_chain(const fs::path& path) {
    const std::vector<fs::path> chain = chain_of(path);
    bool through_link = false;
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const Entry entry = read_entry(chain[i]);
      const bool last = i + 1 == chain.size();
      if (!entry.is_link && !entry.is_directory) {
        throw_error("cannot use as a directory", chain[i],
                    std::make_error_code(std::errc::not_a_directory));
      }
      // A link is an entry on the way: what it leads to is checked after.
      const wa::Place place = last && !entry.is_link ? wa::Place::kDirectory : wa::Place::kOnPath;
      through_link = through_link || entry.is_link;
      if (const std::optional<std::string> problem = wa::problem_of(entry.security, user_, place)) {
        refuse(chain[i], *problem, place == wa::Place::kDirectory);
      }
    }
    return through_link;
  }

  [[noreturn]] void refuse(const fs::path& where, const std::string& problem, bool itself) const {
    if (same_place(where, fs::absolute(asked_))) throw UntrustedDirectoryError(asked_, problem);
    if (itself) {
      throw UntrustedDirectoryError(asked_,
                                    "it leads to " + where.string() + ", which is " + problem);
    }
    throw UntrustedDirectoryError(asked_, where.string() + " on its path is " + problem);
  }

  const fs::path asked_;
  const std::string user_;
};

}  // namespace

void create_trusted_directory(const fs::path& directory) {
  const std::string user = own_user_sid();
  const std::string sddl = wa::new_directory_sddl(runs_as_administrator(user) ? "" : user);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          win32::to_wide(sddl).c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    throw_error("cannot prepare the permissions of", directory, win32::last_error());
  }
  const LocalMemory hold(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // Each new directory gets its list when it is made: there is no moment in
  // which it carries what its parent would pass on.
  for (const fs::path& prefix : chain_of(fs::absolute(directory))) {
    if (::GetFileAttributesW(prefix.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    const DWORD missing = ::GetLastError();
    if (missing != ERROR_FILE_NOT_FOUND && missing != ERROR_PATH_NOT_FOUND) {
      throw_error("cannot examine", prefix, win32::error_of(missing));
    }
    if (!::CreateDirectoryW(prefix.c_str(), &attributes) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
      throw_error("cannot create the directory", prefix, win32::last_error());
    }
  }
  check_trusted_directory(directory);
}

void check_trusted_directory(const fs::path& directory) {
  Check(directory).run();
}

void check_trusted_file(const fs::path& file) {
  // What may change a file follows from its directory's inherited rules.
  check_trusted_directory(fs::absolute(file).parent_path());
}

bool runs_as_root() {
  return false;
}

}  // namespace os
