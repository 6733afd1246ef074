#include "os/windows_access.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace os::windows_access {
namespace {

struct Right {
  std::uint32_t bit;
  const char* on_directory;  // what it allows on the directory
  const char* on_created;    // what it allows on what is created in it
};

// The rights that change a directory or what it holds, in the order they are
// named. Creating entries is allowed on the path (nobody can then remove the
// entries of others), not in the directory itself.
constexpr std::array<Right, 6> kChanges{{
    {kAddFile, "create files", "write"},
    {kAddSubdirectory, "create folders", "append"},
    {kDeleteChild, "delete its contents", "delete contents"},
    {kDelete, "delete it", "delete"},
    {kWriteDac, "change its permissions", "change permissions"},
    {kWriteOwner, "take ownership", "take ownership"},
}};
constexpr std::uint32_t kCreateEntries = kAddFile | kAddSubdirectory;

bool is_trusted_account(std::string_view sid, std::string_view own_user_sid) {
  return sid == kSystem || sid == kAdministrators || sid == kTrustedInstaller ||
         (!own_user_sid.empty() && sid == own_user_sid);
}

// Generic rights as they apply to files and directories.
std::uint32_t specific(std::uint32_t mask) {
  if ((mask & kGenericAll) != 0) mask |= kFileAllAccess;
  if ((mask & kGenericWrite) != 0) mask |= kFileGenericWrite;
  return mask;
}

std::string account(std::string_view sid, std::string_view name) {
  if (name.empty()) return std::string(sid);
  if (sid.empty()) return std::string(name);
  return fmt::format("{} ({})", name, sid);
}

std::string words(std::uint32_t mask, bool on_created) {
  std::string text;
  for (const Right& right : kChanges) {
    if ((mask & right.bit) == 0) continue;
    if (!text.empty()) text += ", ";
    text += on_created ? right.on_created : right.on_directory;
  }
  return text;
}

}  // namespace

std::optional<std::string> problem_of(const DirectorySecurity& security,
                                      std::string_view own_user_sid, Place place) {
  // The owner may always change the permissions, whatever the list says.
  if (!is_trusted_account(security.owner_sid, own_user_sid)) {
    return fmt::format(
        "owned by {}, not by the Administrators, SYSTEM, TrustedInstaller or this program's user",
        account(security.owner_sid, security.owner_name));
  }
  if (!security.has_access_list) {
    return std::string("without an access control list, so open to changes by everybody");
  }
  std::uint32_t changes_here = 0;
  for (const Right& right : kChanges) changes_here |= right.bit;
  if (place == Place::kOnPath) changes_here &= ~kCreateEntries;

  for (const AccessEntry& entry : security.entries) {
    if (entry.kind == EntryKind::kDeny) continue;  // takes rights away only
    if (entry.kind == EntryKind::kOtherAllow) {
      return std::string(
          "given an access rule of a kind this program does not read, so it cannot tell who may "
          "change it");
    }
    // Stand-ins for the creator and the owner: the creators here are trusted
    // as long as nobody else may create anything, and the owner is trusted.
    if (entry.sid == kCreatorOwner || entry.sid == kOwnerRights) continue;
    if (is_trusted_account(entry.sid, own_user_sid)) continue;
    const std::uint32_t mask = specific(entry.mask);
    if ((entry.flags & kInheritOnly) == 0 && (mask & changes_here) != 0) {
      return fmt::format("open to changes by {}: {}", account(entry.sid, entry.name),
                         words(mask & changes_here, false));
    }
    const bool passed_on = (entry.flags & (kObjectInherit | kContainerInherit)) != 0;
    if (place == Place::kDirectory && passed_on) {
      const std::uint32_t on_created = mask & changes_here;
      if (on_created != 0) {
        return fmt::format("set to let {} change what is created in it: {}",
                           account(entry.sid, entry.name), words(on_created, true));
      }
    }
  }
  return std::nullopt;
}

std::string new_directory_sddl(std::string_view own_user_sid) {
  // D:P is a protected list; OICI passes each entry on to files and folders
  // created in it; FA is full control.
  std::string sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  if (!own_user_sid.empty()) sddl += fmt::format("(A;OICI;FA;;;{})", own_user_sid);
  sddl += fmt::format("(A;OICI;0x{:x};;;BU)", kFileReadAndExecute);
  return sddl;
}

}  // namespace os::windows_access
