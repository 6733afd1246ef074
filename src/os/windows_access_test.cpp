#include "os/windows_access.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace os::windows_access {
namespace {

constexpr const char* kMallory = "S-1-5-21-1-2-3-1001";
constexpr const char* kOwnUser = "S-1-5-21-1-2-3-1000";
constexpr std::uint8_t kBoth = kObjectInherit | kContainerInherit;

AccessEntry allow(std::string_view sid, const char* name, std::uint32_t mask,
                  std::uint8_t flags = kBoth) {
  return {EntryKind::kAllow, std::string(sid), name, mask, flags};
}

// A folder made in %PROGRAMDATA% with what it passes on: every user may
// create files and folders there.
const std::vector<AccessEntry> kProgramDataEntries = {
    allow(kSystem, "NT AUTHORITY\\SYSTEM", kFileAllAccess),
    allow(kAdministrators, "BUILTIN\\Administrators", kFileAllAccess),
    allow(kCreatorOwner, "CREATOR OWNER", kGenericAll, kBoth | kInheritOnly),
    allow(kUsers, "BUILTIN\\Users", kFileReadAndExecute),
    allow(kUsers, "BUILTIN\\Users", 0x116, kContainerInherit),
};

// What a trusted directory gets.
const std::vector<AccessEntry> kTrustedEntries = {
    allow(kSystem, "NT AUTHORITY\\SYSTEM", kFileAllAccess),
    allow(kAdministrators, "BUILTIN\\Administrators", kFileAllAccess),
    allow(kUsers, "BUILTIN\\Users", kFileReadAndExecute),
};

std::vector<AccessEntry> plus(std::vector<AccessEntry> entries, const AccessEntry& entry) {
  entries.push_back(entry);
  return entries;
}

TEST(WindowsAccess, OnlyTrustedAccountsMayChangeADirectoryAndOthersMayOnlyAddOnItsPath) {
  struct Case {
    const char* name;
    DirectorySecurity security;
    Place place;
    std::optional<std::string> problem;
  };
  const std::string everyone = "open to changes by Everyone (S-1-1-0): ";
  const Case cases[] = {
      {"trusted, owned by the Administrators",
       {std::string(kAdministrators), "BUILTIN\\Administrators", true, kTrustedEntries},
       Place::kDirectory,
       std::nullopt},
      {"the program's own user owns it and has full control",
       {kOwnUser, "PC\\backup", true, plus(kTrustedEntries, allow(kOwnUser, "", kFileAllAccess))},
       Place::kDirectory,
       std::nullopt},
      {"what %PROGRAMDATA% passes on",
       {std::string(kSystem), "", true, kProgramDataEntries},
       Place::kDirectory,
       "open to changes by BUILTIN\\Users (S-1-5-32-545): create files, create folders"},
      {"%PROGRAMDATA% on the path",
       {std::string(kSystem), "", true, kProgramDataEntries},
       Place::kOnPath,
       std::nullopt},
      {"Everyone may write",
       {std::string(kAdministrators), "", true,
        plus(kTrustedEntries, allow(kEveryone, "Everyone", kGenericWrite, 0))},
       Place::kDirectory,
       everyone + "create files, create folders"},
      {"Everyone may delete on the path",
       {std::string(kAdministrators), "", true,
        plus(kTrustedEntries, allow(kEveryone, "Everyone", kDeleteChild | kAddFile, 0))},
       Place::kOnPath,
       everyone + "delete its contents"},
      {"Everyone may change the permissions on the path",
       {std::string(kAdministrators), "", true,
        plus(kTrustedEntries, allow(kEveryone, "Everyone", kWriteDac | kWriteOwner | kDelete))},
       Place::kOnPath,
       everyone + "delete it, change its permissions, take ownership"},
      {"what is created in it would be Everyone's",
       {std::string(kAdministrators), "", true,
        plus(kTrustedEntries,
             allow(kEveryone, "Everyone", kGenericAll, kObjectInherit | kInheritOnly))},
       Place::kDirectory,
       "set to let Everyone (S-1-1-0) change what is created in it: write, append, delete "
       "contents, delete, change permissions, take ownership"},
      {"inherit-only entries do not matter on the path",
       {std::string(kAdministrators), "", true,
        plus(kTrustedEntries, allow(kEveryone, "Everyone", kGenericAll, kBoth | kInheritOnly))},
       Place::kOnPath,
       std::nullopt},
      {"a deny entry takes rights away only",
       {std::string(kAdministrators), "", true,
        plus(kTrustedEntries,
             {EntryKind::kDeny, std::string(kEveryone), "Everyone", kFileAllAccess, 0})},
       Place::kDirectory,
       std::nullopt},
      {"an entry of a kind not read",
       {std::string(kAdministrators), "", true,
        plus(kTrustedEntries, {EntryKind::kOtherAllow, "", "", kFileAllAccess, 0})},
       Place::kOnPath,
       "given an access rule of a kind this program does not read, so it cannot tell who may "
       "change it"},
      {"owned by another user, even with a strict list",
       {kMallory, "PC\\mallory", true, kTrustedEntries},
       Place::kOnPath,
       "owned by PC\\mallory (S-1-5-21-1-2-3-1001), not by the Administrators, SYSTEM, "
       "TrustedInstaller or this program's user"},
      {"owned by an unknown account",
       {kMallory, "", true, kTrustedEntries},
       Place::kDirectory,
       "owned by S-1-5-21-1-2-3-1001, not by the Administrators, SYSTEM, TrustedInstaller or "
       "this program's user"},
      {"no list at all",
       {std::string(kTrustedInstaller), "", false, {}},
       Place::kOnPath,
       "without an access control list, so open to changes by everybody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(problem_of(c.security, kOwnUser, c.place), c.problem);
  }
  // Without a user of its own (as SYSTEM, or elevated), a user is nobody special.
  EXPECT_EQ(problem_of({kOwnUser, "", true, kTrustedEntries}, "", Place::kDirectory),
            "owned by S-1-5-21-1-2-3-1000, not by the Administrators, SYSTEM, TrustedInstaller or "
            "this program's user");
}

TEST(WindowsAccess, ANewTrustedDirectoryInheritsNothingAndPassesItsListOn) {
  EXPECT_EQ(new_directory_sddl(""), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
  EXPECT_EQ(new_directory_sddl(kOwnUser),
            "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1000)"
            "(A;OICI;0x1200a9;;;BU)");
}

}  // namespace
}  // namespace os::windows_access
