#pragma once

// Directories for data that only the program's own account and the system's
// administrators may change, such as the trusted root of the update cache:
// whoever could write such a directory, or rename or replace one of the
// directories above it, could plant data that the program then trusts.
//
// On POSIX systems a directory is trusted when it and every directory on its
// path (symbolic links resolved, each directory the way passes through) is
// owned by root or by the program's effective user, and none is writable by
// its group or by others. A directory above it may be writable by others
// when it has the sticky bit, as /tmp has: nobody else can then rename or
// remove the entries of the program's user in it; a symbolic link on the way
// in such a directory must belong to root or to the program's user.
//
// On Windows a directory is trusted when its owner is trusted (the
// Administrators, SYSTEM, TrustedInstaller or the program's own user) and
// its access control list allows nobody else to create, change or delete
// anything in it, nor to change its permissions or owner, also in what is
// created in it later. A directory on its path may let others create entries
// (as %PROGRAMDATA% lets every user) but not delete them, delete the directory
// itself, or change its permissions or owner. Symbolic links and junctions on
// the path are judged as entries of their own and then followed.
//
// The functions are thread-safe.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace os {

// A directory that others could change: what() names the directory, what is
// wrong and, when that lies on its path, where.
class UntrustedDirectoryError : public std::runtime_error {
 public:
  UntrustedDirectoryError(const std::filesystem::path& directory, const std::string& problem);

  // The directory that was asked for.
  [[nodiscard]] const std::filesystem::path& directory() const noexcept { return directory_; }
  // What is wrong, without the directory's name.
  [[nodiscard]] const std::string& problem() const noexcept { return problem_; }

 private:
  std::filesystem::path directory_;
  std::string problem_;
};

// Creates `directory` with its missing parents, then checks it as
// check_trusted_directory does. Each directory it creates is open for
// changes only to the program's own user and the administrators from the
// start: on POSIX systems mode 0755 (whatever the umask), owned by the program's
// user; on Windows with a protected access control list (nothing inherited
// from its parent) that gives full control to the Administrators and SYSTEM,
// and to the program's user when it runs neither elevated nor as SYSTEM, and
// reading to the Users, passed on to what is created in it. A directory that
// exists already is left as it is. Throws std::filesystem::filesystem_error
// when a directory cannot be created and UntrustedDirectoryError as
// check_trusted_directory.
void create_trusted_directory(const std::filesystem::path& directory);

// Checks that only the program's own user and the administrators can change
// `directory` and the directories on its path (the rules above). Throws
// UntrustedDirectoryError when they are not, and
// std::filesystem::filesystem_error when a directory on the path is missing,
// is no directory, or cannot be examined.
void check_trusted_directory(const std::filesystem::path& directory);

// Checks a file the way check_trusted_directory checks a directory: every
// directory on its path (links resolved one name at a time), and the file it
// leads to, owned by root or the program's user and writable by nobody else.
// On Windows the directory that holds it is checked, whose rules pass on to
// what it holds. Throws UntrustedDirectoryError, whose directory() is then
// `file`, and std::filesystem::filesystem_error as check_trusted_directory.
void check_trusted_file(const std::filesystem::path& file);

// Whether the program runs as root, whom every file must be trusted by since
// what it reads and runs then acts with every right. Always false on Windows,
// where the install and cache directories' access rules keep others out.
[[nodiscard]] bool runs_as_root();

}  // namespace os
