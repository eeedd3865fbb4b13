// Stand-in adb for Windows, FOR CHECKING ONLY: it answers every command as a real adb with
// no device attached does ("error: no devices/emulators found", exit code 1), and
// "track-devices" with an empty device list, then waits as the real tracker does. Each run appends
// one line to adb-runs.log beside the program, so a check can count how often it is polled.
// Like the real adb it needs AdbWinApi.dll and AdbWinUsbApi.dll beside it: without them
// Windows refuses to start it.

#include <windows.h>

#include <stdio.h>
#include <wchar.h>

// Marks the file as a stand-in: the release command refuses every tool that carries this text.
__attribute__((used)) static const char standinMarker[] = "TERNIL-STAND-IN: for checking only, never ship";

__declspec(dllimport) int AdbWinApiStandin(void);
__declspec(dllimport) int AdbWinUsbApiStandin(void);

static void logRun(int argc, wchar_t **argv)
{
    wchar_t path[MAX_PATH + 16];
    const DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return;
    wchar_t *slash = wcsrchr(path, L'\\');
    wcscpy(slash ? slash + 1 : path, L"adb-runs.log");
    FILE *log = _wfopen(path, L"a");
    if (!log)
        return;
    SYSTEMTIME now;
    GetLocalTime(&now);
    fprintf(log, "%02u:%02u:%02u.%03u dlls=%d", now.wHour, now.wMinute, now.wSecond,
            now.wMilliseconds, AdbWinApiStandin() + AdbWinUsbApiStandin());
    for (int i = 1; i < argc; ++i)
        fprintf(log, " %ls", argv[i]);
    fputc('\n', log);
    fclose(log);
}

int wmain(int argc, wchar_t **argv)
{
    logRun(argc, argv);
    if (argc == 2 && wcscmp(argv[1], L"track-devices") == 0) {
        fputs("0000", stdout);
        fflush(stdout);
        Sleep(INFINITE);
    }
    fputs("error: no devices/emulators found\n", stderr);
    return 1;
}
