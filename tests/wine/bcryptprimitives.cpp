// A bcryptprimitives.dll for the Wine prefixes of the tests, never shipped:
// Go's Windows runtime reads its random numbers from ProcessPrng, which
// Wine 8 does not have, so any Go program (restic among them) stops at start
// without it. This one fills the buffer from advapi32's RtlGenRandom
// (SystemFunction036), which Wine has.
#include <windows.h>

extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

extern "C" __declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T length) {
  while (length > 0) {
    const ULONG chunk = length > 0x40000000 ? 0x40000000 : static_cast<ULONG>(length);
    if (!SystemFunction036(data, chunk)) return FALSE;
    data += chunk;
    length -= chunk;
  }
  return TRUE;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
  return TRUE;
}
