#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <string>

#include <fmt/format.h>

#include "os/wide_win32.h"
#include "proc/process.h"
#include "proc/run_as_admin.h"

namespace proc {
namespace {

// The shell may hand the start to COM objects; it asks for a
// single-threaded apartment on the calling thread, for as long as the call
// lasts. A thread that has COM set up otherwise keeps it.
class ComApartment {
 public:
  ComApartment()
      : initialised_(SUCCEEDED(
            ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~ComApartment() {
    if (initialised_) ::CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool initialised_;
};

}  // namespace

void run_as_admin(const std::filesystem::path& file) {
  const ComApartment com;
  const std::wstring path = file.wstring();
  const std::string name = os::win32::from_wide(path, os::Malformed::kReplace);
  // Given explicitly: an elevated start may otherwise begin elsewhere.
  const std::wstring directory = std::filesystem::current_path().wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC: the start is complete when the call returns, as the caller may
  // end the process right after. NOCLOSEPROCESS only to close the handle
  // here at once; FLAG_NO_UI: failures come back as errors, not as dialogs.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = path.c_str();
  info.lpParameters = nullptr;
  info.lpDirectory = directory.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) {
    throw ProcessError(fmt::format("cannot start \"{}\" as administrator: {}", name,
                                   os::win32::error_text(::GetLastError())));
  }
  if (info.hProcess != nullptr) ::CloseHandle(info.hProcess);
}

}  // namespace proc
