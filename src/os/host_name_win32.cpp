#include "os/host_name.h"

#include <windows.h>

#include <string>

#include "os/wide_win32.h"

namespace os {

std::string host_name() {
  DWORD size = 0;
  (void)::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return {};
  name.resize(size);
  return win32::from_wide(name, Malformed::kReplace);
}

}  // namespace os
