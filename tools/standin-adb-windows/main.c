// Stand-in adb for Windows, FOR CHECKING ONLY: it answers every command as a real adb with
// no device attached does ("error: no devices/emulators found", exit code 1), and
// "track-devices" with an empty device list, then waits as the real tracker does. With
// adb-device.txt beside it, it answers as for one device with no reverse rule yet: every
// command succeeds and prints nothing, and the tracker lists the device. Each run appends
// one line to adb-runs.log beside the program, so a check can count how often it is polled and
// see where it was started from and with what: the time, then, each after a tab and in UTF-8,
// the program's own path and its arguments as it received them.
// Like the real adb it needs AdbWinApi.dll and AdbWinUsbApi.dll beside it: without them
// Windows refuses to start it.

#include <windows.h>

#include <stdio.h>
#include <wchar.h>

// Marks the file as a stand-in: the release command refuses every tool that carries this text.
__attribute__((used)) static const char standinMarker[] = "TERNIL-STAND-IN: for checking only, never ship";

__declspec(dllimport) int AdbWinApiStandin(void);
__declspec(dllimport) int AdbWinUsbApiStandin(void);

static void writeUtf8(FILE *log, const wchar_t *text)
{
    char utf8[4 * MAX_PATH];
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, NULL, NULL);
    fputc('\t', log);
    if (length > 1)
        fwrite(utf8, 1, (size_t)(length - 1), log);
    else if (length == 0)
        fputs("(not convertible)", log);
}

static void logRun(int argc, wchar_t **argv)
{
    wchar_t self[MAX_PATH + 16];
    const DWORD length = GetModuleFileNameW(NULL, self, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return;
    wchar_t path[MAX_PATH + 16];
    wcscpy(path, self);
    wchar_t *slash = wcsrchr(path, L'\\');
    wcscpy(slash ? slash + 1 : path, L"adb-runs.log");
    FILE *log = _wfopen(path, L"ab");
    if (!log)
        return;
    SYSTEMTIME now;
    GetLocalTime(&now);
    fprintf(log, "%02u:%02u:%02u.%03u dlls=%d", now.wHour, now.wMinute, now.wSecond,
            now.wMilliseconds, AdbWinApiStandin() + AdbWinUsbApiStandin());
    writeUtf8(log, self);
    for (int i = 1; i < argc; ++i)
        writeUtf8(log, argv[i]);
    fputc('\n', log);
    fclose(log);
}

// With adb-device.txt beside it, it answers as for a device with no reverse rule yet: every
// command succeeds and prints nothing, so the program starts its relay.
static int deviceAttached(void)
{
    wchar_t path[MAX_PATH + 16];
    const DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return 0;
    wchar_t *slash = wcsrchr(path, L'\\');
    wcscpy(slash ? slash + 1 : path, L"adb-device.txt");
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

int wmain(int argc, wchar_t **argv)
{
    logRun(argc, argv);
    const int device = deviceAttached();
    if (argc == 2 && wcscmp(argv[1], L"track-devices") == 0) {
        fputs(device ? "000fstandin\tdevice\n" : "0000", stdout);
        fflush(stdout);
        Sleep(INFINITE);
    }
    if (device)
        return 0;
    fputs("error: no devices/emulators found\n", stderr);
    return 1;
}
