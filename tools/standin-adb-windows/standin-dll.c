// Stand-in for AdbWinApi.dll and AdbWinUsbApi.dll, FOR CHECKING ONLY: a valid DLL that the
// stand-in adb imports, so a run shows both DLLs were deployed beside it. Built once per name
// with -DSTANDIN_DLL=AdbWinApi or -DSTANDIN_DLL=AdbWinUsbApi.

#include <windows.h>

// Marks the file as a stand-in: the release command refuses every tool that carries this text.
__attribute__((used)) static const char standinMarker[] = "TERNIL-STAND-IN: for checking only, never ship";

#define STANDIN_EXPORT_NAME(dll) dll##Standin
#define STANDIN_EXPORT(dll) STANDIN_EXPORT_NAME(dll)

__declspec(dllexport) int STANDIN_EXPORT(STANDIN_DLL)(void)
{
    return 1;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
