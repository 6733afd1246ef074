#include "os/trusted_directory.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/wide_win32.h"
#include "os/windows_access.h"
#include "tests/support/support_files.h"

namespace os {
namespace {

namespace fs = std::filesystem;
namespace wa = windows_access;
using testsupport::TempDir;

// Wine keeps a file's permissions as its POSIX mode bits: it gives back an
// access list made from them, neither protected nor naming the Users or
// the Administrators.
bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  const std::string result = win32::from_wide(text);
  ::LocalFree(text);
  return result;
}

struct Ace {
  std::string sid;
  ACCESS_MASK mask;
  BYTE flags;
  bool operator==(const Ace&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Ace& ace) {
  return out << ace.sid << " " << std::hex << ace.mask << " " << int{ace.flags};
}

struct Acl {
  bool is_protected = false;
  std::vector<Ace> allowed;
};

Acl read_acl(PSECURITY_DESCRIPTOR descriptor, PACL list) {
  Acl acl;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  EXPECT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
  acl.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* ace = nullptr;
    EXPECT_TRUE(::GetAce(list, i, &ace));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    acl.allowed.push_back({sid_text(const_cast<DWORD*>(&allowed->SidStart)), allowed->Mask,
                           allowed->Header.AceFlags});
  }
  return acl;
}

Acl read_acl(const fs::path& path) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &list, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  Acl acl = read_acl(descriptor, list);
  ::LocalFree(descriptor);
  return acl;
}

std::string own_user() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  unsigned char buffer[256];
  DWORD size = 0;
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
  ::CloseHandle(token);
  return sid_text(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
}

constexpr BYTE kPassedOn = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

TEST(WindowsTrustedDirectory, TheListOfANewDirectoryIsProtectedAndForTheAdministratorsAlone) {
  // What the text of the new directory's security means to Windows.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      win32::to_wide(wa::new_directory_sddl("S-1-5-21-1-2-3-1000")).c_str(), SDDL_REVISION_1,
      &descriptor, nullptr));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL list = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted));
  const Acl made = read_acl(descriptor, list);
  ::LocalFree(descriptor);
  EXPECT_TRUE(made.is_protected);
  EXPECT_EQ(made.allowed, (std::vector<Ace>{{"S-1-5-18", FILE_ALL_ACCESS, kPassedOn},
                                            {"S-1-5-32-544", FILE_ALL_ACCESS, kPassedOn},
                                            {"S-1-5-21-1-2-3-1000", FILE_ALL_ACCESS, kPassedOn},
                                            {"S-1-5-32-545", 0x1200a9, kPassedOn}}));

  // The directories made on disk, with their missing parents.
  TempDir dir;
  const fs::path metadata = dir.path() / "Morvane" / "update_cache" / "metadata";
  create_trusted_directory(metadata);
  ASSERT_TRUE(fs::is_directory(metadata));
  create_trusted_directory(metadata);  // there already: no error
  check_trusted_directory(metadata);
  // The program's own user writes there.
  testsupport::write_file(metadata / "root.json", "{}");
  EXPECT_EQ(testsupport::read_file(metadata / "root.json"), "{}");
  for (const fs::path& made_dir : {dir.path() / "Morvane", metadata}) {
    SCOPED_TRACE(made_dir.string());
    const Acl acl = read_acl(made_dir);
    if (under_wine()) {
      // Only what the mode bits hold: nobody but the program's user (and
      // SYSTEM) may change it.
      for (const Ace& ace : acl.allowed) {
        if (ace.sid == "S-1-5-18" || ace.sid == own_user()) continue;
        EXPECT_EQ(ace.mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE |
                              WRITE_DAC | WRITE_OWNER),
                  0u)
            << ace;
      }
      continue;
    }
    EXPECT_TRUE(acl.is_protected);
    ASSERT_GE(acl.allowed.size(), 3u);
    EXPECT_EQ(acl.allowed[0], (Ace{"S-1-5-18", FILE_ALL_ACCESS, kPassedOn}));
    EXPECT_EQ(acl.allowed[1], (Ace{"S-1-5-32-544", FILE_ALL_ACCESS, kPassedOn}));
    EXPECT_EQ(acl.allowed.back(), (Ace{"S-1-5-32-545", 0x1200a9, kPassedOn}));
  }
}

TEST(WindowsTrustedDirectory, ADirectoryEveryoneMayWriteIsRefused) {
  TempDir dir;
  const fs::path metadata = dir.path() / "metadata";
  create_trusted_directory(metadata);

  PACL old_list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(metadata.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &old_list, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  unsigned char everyone[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof everyone;
  ASSERT_TRUE(::CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size));
  EXPLICIT_ACCESSW write{};
  write.grfAccessPermissions = FILE_GENERIC_WRITE;
  write.grfAccessMode = GRANT_ACCESS;
  write.grfInheritance = NO_INHERITANCE;
  write.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  write.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
  PACL new_list = nullptr;
  ASSERT_EQ(::SetEntriesInAclW(1, &write, old_list, &new_list), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(metadata.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr, new_list, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(new_list);
  ::LocalFree(descriptor);

  for (const bool create : {false, true}) {
    SCOPED_TRACE(create ? "create" : "check");
    try {
      if (create) {
        create_trusted_directory(metadata);
      } else {
        check_trusted_directory(metadata);
      }
      ADD_FAILURE() << "no error";
    } catch (const UntrustedDirectoryError& e) {
      // Wine turns the write into the mode bits of others, which also let
      // them delete: only the start is the same on both.
      const std::string expected =
          metadata.string() +
          ": open to changes by Everyone (S-1-1-0): create files, create folders";
      EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected) << e.what();
      EXPECT_EQ(e.directory(), metadata);
    }
  }
}

}  // namespace
}  // namespace os
