// Stand-in adb for Windows, FOR CHECKING ONLY: it answers every command as a real adb with
// no device attached does ("error: no devices/emulators found", exit code 1). With
// adb-device.txt beside it, it answers as for one device with no reverse rule yet: every
// command succeeds and prints nothing.
// "track-devices" runs on as the real tracker does on Windows: a report at once and one more
// each time adb-device.txt appears, disappears or changes (its time or size). Each report is
// four hex digits that count its bytes with "\n" line ends, then the device lines, printed
// through standard output in text mode, which turns every "\n" into "\r\n". Each report also
// gets a line in adb-reports.log beside the program: the time, a tab and the four digits.
// Each run appends one line to adb-runs.log beside the program, so a check can count how
// often it is polled and see where it was started from and with what: the time, then, each
// after a tab and in UTF-8, the program's own path and its arguments as it received them.
// Like the real adb it needs AdbWinApi.dll and AdbWinUsbApi.dll beside it: without them
// Windows refuses to start it.

#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

// Marks the file as a stand-in: the release command refuses every tool that carries this text.
__attribute__((used)) static const char standinMarker[] = "TERNIL-STAND-IN: for checking only, never ship";

__declspec(dllimport) int AdbWinApiStandin(void);
__declspec(dllimport) int AdbWinUsbApiStandin(void);

// The path of the file of that name beside this program; 0 when it does not fit.
static int besideSelf(wchar_t *path, const wchar_t *name)
{
    const DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return 0;
    wchar_t *slash = wcsrchr(path, L'\\');
    wcscpy(slash ? slash + 1 : path, name);
    return 1;
}

static void writeTime(FILE *log)
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    fprintf(log, "%02u:%02u:%02u.%03u", now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
}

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
    wchar_t path[MAX_PATH + 16];
    if (!GetModuleFileNameW(NULL, self, MAX_PATH) || !besideSelf(path, L"adb-runs.log"))
        return;
    FILE *log = _wfopen(path, L"ab");
    if (!log)
        return;
    writeTime(log);
    fprintf(log, " dlls=%d", AdbWinApiStandin() + AdbWinUsbApiStandin());
    writeUtf8(log, self);
    for (int i = 1; i < argc; ++i)
        writeUtf8(log, argv[i]);
    fputc('\n', log);
    fclose(log);
}

// adb-device.txt beside it: whether it is there, and its time and size as the tracker compares them.
struct DeviceFile {
    int present;
    FILETIME written;
    DWORD sizeHigh, sizeLow;
};

static struct DeviceFile deviceFile(void)
{
    struct DeviceFile file = { 0 };
    wchar_t path[MAX_PATH + 16];
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (besideSelf(path, L"adb-device.txt") && GetFileAttributesExW(path, GetFileExInfoStandard, &data)) {
        file.present = 1;
        file.written = data.ftLastWriteTime;
        file.sizeHigh = data.nFileSizeHigh;
        file.sizeLow = data.nFileSizeLow;
    }
    return file;
}

static void report(int device)
{
    const char *devices = device ? "standin\tdevice\n" : "";
    printf("%04x%s", (unsigned)strlen(devices), devices);
    fflush(stdout);
    wchar_t path[MAX_PATH + 16];
    FILE *log = besideSelf(path, L"adb-reports.log") ? _wfopen(path, L"ab") : NULL;
    if (log) {
        writeTime(log);
        fprintf(log, "\t%04x\n", (unsigned)strlen(devices));
        fclose(log);
    }
}

// Runs until a report cannot be written, as the real tracker does once its reader has gone.
static void trackDevices(void)
{
    struct DeviceFile last = deviceFile();
    report(last.present);
    while (!ferror(stdout)) {
        Sleep(50);
        const struct DeviceFile seen = deviceFile();
        if (seen.present != last.present || CompareFileTime(&seen.written, &last.written) != 0
                || seen.sizeHigh != last.sizeHigh || seen.sizeLow != last.sizeLow) {
            last = seen;
            report(seen.present);
        }
    }
}

int wmain(int argc, wchar_t **argv)
{
    logRun(argc, argv);
    if (argc == 2 && wcscmp(argv[1], L"track-devices") == 0) {
        trackDevices();
        return 0;
    }
    if (deviceFile().present)
        return 0;
    fputs("error: no devices/emulators found\n", stderr);
    return 1;
}
