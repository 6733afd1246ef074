#pragma once

// The judgement of a Windows directory's owner and access control list, as
// values: whether anybody but the trusted accounts may change the directory
// (see os/trusted_directory.h), and the security that a new trusted
// directory gets. Pure functions, so that the rules are tested on every
// platform; os/trusted_directory_win32.cpp reads the real lists and hands
// them here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os::windows_access {

// Access rights and entry flags, with Windows' values.
inline constexpr std::uint32_t kAddFile = 0x0002;  // FILE_ADD_FILE, FILE_WRITE_DATA
inline constexpr std::uint32_t kAddSubdirectory =
    0x0004;                                               // FILE_ADD_SUBDIRECTORY, FILE_APPEND_DATA
inline constexpr std::uint32_t kDeleteChild = 0x0040;     // FILE_DELETE_CHILD
inline constexpr std::uint32_t kDelete = 0x00010000;      // DELETE
inline constexpr std::uint32_t kWriteDac = 0x00040000;    // WRITE_DAC
inline constexpr std::uint32_t kWriteOwner = 0x00080000;  // WRITE_OWNER
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kFileAllAccess = 0x001F01FF;
inline constexpr std::uint32_t kFileGenericWrite = 0x00120116;
// FILE_GENERIC_READ | FILE_GENERIC_EXECUTE
inline constexpr std::uint32_t kFileReadAndExecute = 0x001200A9;

inline constexpr std::uint8_t kObjectInherit = 0x01;
inline constexpr std::uint8_t kContainerInherit = 0x02;
inline constexpr std::uint8_t kInheritOnly = 0x08;

// Well-known accounts.
inline constexpr std::string_view kSystem = "S-1-5-18";
inline constexpr std::string_view kAdministrators = "S-1-5-32-544";
inline constexpr std::string_view kUsers = "S-1-5-32-545";
inline constexpr std::string_view kEveryone = "S-1-1-0";
inline constexpr std::string_view kTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
// Stand for whoever creates an entry, and for the owner.
inline constexpr std::string_view kCreatorOwner = "S-1-3-0";
inline constexpr std::string_view kOwnerRights = "S-1-3-4";

enum class EntryKind {
  kAllow,
  kDeny,
  // An allowing entry of a kind whose account this program does not read.
  kOtherAllow,
};

// One entry of an access control list.
struct AccessEntry {
  EntryKind kind = EntryKind::kAllow;
  std::string sid;   // "S-1-1-0"
  std::string name;  // "Everyone", or "" when the account is unknown
  std::uint32_t mask = 0;
  std::uint8_t flags = 0;
};

// What a directory's security descriptor says.
struct DirectorySecurity {
  std::string owner_sid;
  std::string owner_name;
  // False for a missing (null) list, which lets everybody do everything.
  bool has_access_list = true;
  std::vector<AccessEntry> entries;
};

enum class Place {
  // The directory itself: nobody else may create, change or delete anything
  // in it, also in what is created in it later.
  kDirectory,
  // A directory or link on its path: others may create entries there, but
  // not delete them or change the directory's permissions or owner.
  kOnPath,
};

// What lets others change the directory, in words ("open to changes by
// Everyone (S-1-1-0): create files, create folders"), or nothing when only
// the trusted accounts and `own_user_sid` can.
[[nodiscard]] std::optional<std::string> problem_of(const DirectorySecurity& security,
                                                    std::string_view own_user_sid, Place place);

// The security of a new trusted directory in the notation of security
// descriptor strings: a protected list (nothing inherited from the parent)
// with full control for SYSTEM, the Administrators and, when it is not
// empty, `own_user_sid`, and reading for the Users, each passed on to what is
// created in it.
[[nodiscard]] std::string new_directory_sddl(std::string_view own_user_sid);

}  // namespace os::windows_access
