#include "os/temporary_file.h"

#include <windows.h>

#include <aclapi.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "os/files.h"
#include "tests/support/support_files.h"

namespace os {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;

struct RemovedFile {
  fs::path path;
  ~RemovedFile() { remove_file_quietly(path); }
};

std::vector<unsigned char> user_sid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, info.data(), size, &size));
  ::CloseHandle(token);
  const PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return {bytes, bytes + ::GetLengthSid(sid)};
}

// Where GetTempPathW says.
TEST(TemporaryFile, LiesInTheSystemsTemporaryDirectory) {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
  ASSERT_GT(length, 0u);
  EXPECT_EQ(temporary_directory(), fs::path(std::wstring(buffer, length)));
  const NewFile file = create_temporary_file("morvane_test_", ".bat");
  const RemovedFile removed{file.path};
  EXPECT_EQ(file.path.parent_path() / "", fs::path(std::wstring(buffer, length)));
}

// The access list read back from the file: the current user owns it and is
// the only one allowed in, and nothing is inherited from the directory.
TEST(TemporaryFile, IsForItsOwnerOnly) {
  const NewFile file = create_temporary_file("morvane_test_", ".bat");
  const RemovedFile removed{file.path};
  std::vector<unsigned char> user = user_sid();

  const HANDLE handle = ::CreateFileW(file.path.c_str(), READ_CONTROL,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << ::GetLastError();
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetSecurityInfo(handle, SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::CloseHandle(handle);

  ASSERT_NE(owner, nullptr);
  EXPECT_TRUE(::EqualSid(owner, user.data()));
  ASSERT_NE(dacl, nullptr) << "no access list: everyone may open it";
  // Wine keeps no access list of its own: it makes one from the file's Unix
  // mode, with SYSTEM added, and never marks it protected. There the list
  // shows only that nobody else (no "Everyone" read access, as a file
  // created with the defaults gets) is let in.
  const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version");
  if (!wine) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "inherits from the directory";
    EXPECT_EQ(dacl->AceCount, 1u);
  }
  std::vector<unsigned char> system(SECURITY_MAX_SID_SIZE);
  DWORD system_size = static_cast<DWORD>(system.size());
  ASSERT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, system.data(), &system_size));
  bool user_allowed = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    auto* sid = const_cast<DWORD*>(&allowed->SidStart);
    if (::EqualSid(sid, user.data())) {
      user_allowed = true;
      EXPECT_EQ(allowed->Mask, static_cast<DWORD>(FILE_ALL_ACCESS));
    } else {
      EXPECT_TRUE(wine && ::EqualSid(sid, system.data())) << "access for someone else";
    }
  }
  EXPECT_TRUE(user_allowed);
  ::LocalFree(descriptor);
}

// Text goes out in the ANSI code page: a character it holds as its own
// byte(s), a character it lacks refused rather than written as a look-alike
// ("best fit") or a question mark; the file stays, empty.
TEST(TextFileWriter, RefusesACharacterTheSystemEncodingLacks) {
  const UINT code_page = ::GetACP();
  if (code_page == CP_UTF8) GTEST_SKIP() << "the ANSI code page is UTF-8: every character fits";
  std::string expected;
  // "é" where the code page has it (1252 and most single-byte pages).
  const wchar_t e_acute = L'\u00e9';
  BOOL defaulted = FALSE;
  char bytes[4] = {};
  const int n = ::WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, &e_acute, 1, bytes,
                                      sizeof bytes, nullptr, &defaulted);
  ASSERT_GT(n, 0);
  {
    TextFileWriter writer = TextFileWriter::create_temporary("morvane_test_", ".bat");
    const RemovedFile removed{writer.path()};
    if (!defaulted) {
      writer.write("rem caf\u00e9\n");
      expected = "rem caf" + std::string(bytes, static_cast<std::size_t>(n)) + "\r\n";
    }
    writer.close();
    EXPECT_EQ(read_file(writer.path()), expected) << "code page " << code_page;
  }

  // U+2603 SNOWMAN: in no ANSI code page. U+0141 (Polish L with stroke):
  // not in 1252, where best fit would write "L".
  int refused = 0;
  for (const char* text : {"set x=\u2603\n", "set x=\u0141\n"}) {
    SCOPED_TRACE(text);
    TextFileWriter writer = TextFileWriter::create_temporary("morvane_test_", ".bat");
    const RemovedFile removed{writer.path()};
    const std::wstring wide =
        fs::path(std::u8string(reinterpret_cast<const char8_t*>(text))).wstring();
    BOOL lacks = FALSE;
    ::WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(),
                          static_cast<int>(wide.size()), nullptr, 0, nullptr, &lacks);
    if (!lacks) continue;  // this code page has it
    ++refused;
    try {
      writer.write(text);
      ADD_FAILURE() << "written";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::errc::illegal_byte_sequence);
      EXPECT_NE(std::string(e.what()).find("at offset 6 in the system's text encoding, which has "
                                           "no form for it"),
                std::string::npos)
          << e.what();
    }
    writer.close();
    EXPECT_EQ(read_file(writer.path()), "");
  }
  EXPECT_GT(refused, 0) << "code page " << code_page;
}

}  // namespace
}  // namespace os
