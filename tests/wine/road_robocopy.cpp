// A stand-in for robocopy.exe in a Wine prefix, whose own robocopy is a stub.
// Called as robocopy SOURCE DESTINATION [OPTION...], it appends its command
// line and then each argument, one per line, to "robocopy-calls.txt" beside
// itself, copies every file and directory below SOURCE into DESTINATION,
// overwriting what is there, and exits the way robocopy does: 1 when it
// copied files, 0 when there was nothing to copy, 16 when it could not
// copy. The options are recorded, not followed.

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "utf8.h"

namespace fs = std::filesystem;

namespace {

fs::path own_directory() {
  std::wstring path(MAX_PATH, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return fs::path(path).parent_path();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  {
    std::ofstream record(own_directory() / "robocopy-calls.txt", std::ios::binary | std::ios::app);
    record << "command line: " << utf8(GetCommandLineW()) << "\n";
    for (int i = 1; i < argc; ++i) record << "argument: " << utf8(argv[i]) << "\n";
    record << "end\n";
  }
  if (argc < 3) return 16;
  const fs::path source = argv[1], destination = argv[2];
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return 16;
  bool copied = false;
  for (fs::recursive_directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path target = destination / fs::relative(it->path(), source);
    if (it->is_directory()) {
      fs::create_directories(target, ec);
    } else {
      fs::create_directories(target.parent_path(), ec);
      // CopyFileW rather than fs::copy_file, which refuses to overwrite
      // with this C++ library on Windows.
      if (!CopyFileW(it->path().c_str(), target.c_str(), FALSE)) {
        ec.assign(static_cast<int>(GetLastError()), std::system_category());
      }
      copied = true;
    }
    if (ec) {
      std::fprintf(stderr, "robocopy stand-in: %s\n", ec.message().c_str());
      return 16;
    }
  }
  if (ec) return 16;
  return copied ? 1 : 0;
}
