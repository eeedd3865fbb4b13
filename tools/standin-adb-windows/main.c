// Stand-in adb for Windows, FOR CHECKING ONLY: it answers every command as a real adb with
// no device attached does ("error: no devices/emulators found", exit code 1). With
// adb-device.txt beside it, it answers as for one device, "standin": the reverse rules and
// the forwards are kept as the device's adbd and adb's server keep them, in adb-reverse.txt
// and adb-forwards.txt beside it, and listed in adb's shapes ("(reverse) LOCAL REMOTE",
// "standin LOCAL REMOTE"), the tunnel's app is installed ("shell pm path", "shell am start" and "broadcast"
// answered as Android does); every other command succeeds and prints nothing. Each forward of a
// tcp: port has a listener on that loopback port, as adb's server has: a copy of this program
// started for it, which runs until the forward is removed (so the system's listener table
// tells which forwards are there, as it does for the real adb).
// "track-devices" runs on as the real tracker does on Windows: a report at once and one more
// each time adb-device.txt appears, disappears or changes (its time or size). Each report is
// four hex digits that count its bytes with "\n" line ends, then the device lines, printed
// through standard output in text mode, which turns every "\n" into "\r\n", as the lists are.
// Each report also gets a line in adb-reports.log beside the program: the time, a tab and the four digits.
// Each run appends one line to adb-runs.log beside the program, so a check can count how
// often it is polled and see where it was started from and with what: the time, then, each
// after a tab and in UTF-8, the program's own path and its arguments as it received them.
// Like the real adb it needs AdbWinApi.dll and AdbWinUsbApi.dll beside it: without them
// Windows refuses to start it.

#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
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

// One rule or forward: "LOCAL REMOTE", and for a forward the process id of its listener.
struct Entry {
    char local[64];
    char remote[64];
    unsigned long listener;
};

enum { maxEntries = 32 };

static int readEntries(const wchar_t *name, struct Entry *entries)
{
    wchar_t path[MAX_PATH + 16];
    FILE *file = besideSelf(path, name) ? _wfopen(path, L"rb") : NULL;
    int count = 0;
    char line[256];
    while (file && count < maxEntries && fgets(line, sizeof line, file)) {
        struct Entry *entry = &entries[count];
        entry->listener = 0;
        if (sscanf(line, "%63s %63s %lu", entry->local, entry->remote, &entry->listener) >= 2)
            ++count;
    }
    if (file)
        fclose(file);
    return count;
}

static void writeEntries(const wchar_t *name, const struct Entry *entries, int count)
{
    wchar_t path[MAX_PATH + 16];
    FILE *file = besideSelf(path, name) ? _wfopen(path, L"wb") : NULL;
    if (!file)
        return;
    for (int i = 0; i < count; ++i)
        fprintf(file, "%s %s %lu\n", entries[i].local, entries[i].remote, entries[i].listener);
    fclose(file);
}

static int findEntry(const struct Entry *entries, int count, const char *local)
{
    for (int i = 0; i < count; ++i) {
        if (strcmp(entries[i].local, local) == 0)
            return i;
    }
    return -1;
}

static void removeEntry(struct Entry *entries, int *count, int index)
{
    memmove(&entries[index], &entries[index + 1], (size_t)(*count - index - 1) * sizeof *entries);
    --*count;
}

static unsigned forwardedPort(const char *local)
{
    unsigned port = 0;
    return sscanf(local, "tcp:%u", &port) == 1 && port > 0 && port < 65536 ? port : 0;
}

static void readyEventName(wchar_t *name, unsigned port)
{
    swprintf(name, 64, L"Local\\ternil-standin-forward-%u", port);
}

// A mutex held by a forward's listener while it runs. A process id alone could name another
// program once a new wine session hands the ids out again; the name goes with the session.
static void listenerMarkName(wchar_t *name, unsigned port, unsigned long pid)
{
    swprintf(name, 80, L"Local\\ternil-standin-forward-%u-%lu", port, pid);
}

static HANDLE openListenerMark(const struct Entry *entry)
{
    wchar_t name[80];
    listenerMarkName(name, forwardedPort(entry->local), entry->listener);
    return entry->listener ? OpenMutexW(SYNCHRONIZE, FALSE, name) : NULL;
}

static int listenerRuns(const struct Entry *entry)
{
    const HANDLE mark = openListenerMark(entry);
    if (mark)
        CloseHandle(mark);
    return mark != NULL;
}

static void endListener(const struct Entry *entry)
{
    if (!listenerRuns(entry))
        return;
    const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, (DWORD)entry->listener);
    if (!process)
        return;
    TerminateProcess(process, 0);
    WaitForSingleObject(process, 5000);
    CloseHandle(process);
}

// A forward's listener, started by the forward command: listens on the loopback port, tells
// its starter through the named event, and closes every connection at once (nothing is
// behind it) until it is ended.
static int forwardListener(unsigned port)
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 1;
    const SOCKET server = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(server, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (const char *)&one, sizeof one);
    struct sockaddr_in address = { 0 };
    address.sin_family = AF_INET;
    address.sin_port = htons((u_short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (server == INVALID_SOCKET || bind(server, (struct sockaddr *)&address, sizeof address) != 0
            || listen(server, 8) != 0)
        return 1;
    wchar_t name[80];
    listenerMarkName(name, port, GetCurrentProcessId());
    CreateMutexW(NULL, TRUE, name);
    readyEventName(name, port);
    const HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
    if (ready) {
        SetEvent(ready);
        CloseHandle(ready);
    }
    for (;;) {
        const SOCKET client = accept(server, NULL, NULL);
        if (client != INVALID_SOCKET)
            closesocket(client);
    }
}

// Starts the listener of a forward and waits until it listens; its process id, or 0 when it
// could not listen.
static unsigned long startListener(unsigned port)
{
    wchar_t self[MAX_PATH + 16];
    wchar_t command[MAX_PATH + 64];
    wchar_t name[64];
    if (!GetModuleFileNameW(NULL, self, MAX_PATH))
        return 0;
    swprintf(command, MAX_PATH + 64, L"\"%ls\" --standin-forward-listener %u", self, port);
    readyEventName(name, port);
    const HANDLE ready = CreateEventW(NULL, TRUE, FALSE, name);
    STARTUPINFOW startup = { 0 };
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child;
    // Detached, and holding none of this run's handles, as adb's server outlives its client.
    if (!ready || !CreateProcessW(self, command, NULL, NULL, FALSE, DETACHED_PROCESS, NULL, NULL, &startup, &child)) {
        if (ready)
            CloseHandle(ready);
        return 0;
    }
    const HANDLE waited[2] = { ready, child.hProcess };
    const DWORD outcome = WaitForMultipleObjects(2, waited, FALSE, 5000);
    if (outcome != WAIT_OBJECT_0)
        TerminateProcess(child.hProcess, 1);
    CloseHandle(ready);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    return outcome == WAIT_OBJECT_0 ? child.dwProcessId : 0;
}

// "reverse LOCAL REMOTE", "reverse --list", "reverse --remove LOCAL", "reverse --remove-all",
// and the same of "forward"; each answered as adb answers it.
static int rulesCommand(int forward, int argc, char **argv)
{
    const wchar_t *file = forward ? L"adb-forwards.txt" : L"adb-reverse.txt";
    struct Entry entries[maxEntries];
    int count = readEntries(file, entries);
    if (argc == 1 && strcmp(argv[0], "--list") == 0) {
        for (int i = 0; i < count; ++i)
            printf("%s %s %s\n", forward ? "standin" : "(reverse)", entries[i].local, entries[i].remote);
        return 0;
    }
    if (argc == 1 && strcmp(argv[0], "--remove-all") == 0) {
        for (int i = 0; i < count; ++i)
            endListener(&entries[i]);
        writeEntries(file, entries, 0);
        return 0;
    }
    if (argc == 2 && strcmp(argv[0], "--remove") == 0) {
        const int found = findEntry(entries, count, argv[1]);
        if (found < 0) {
            fprintf(stderr, "adb: error: listener '%s' not found\n", argv[1]);
            return 1;
        }
        endListener(&entries[found]);
        removeEntry(entries, &count, found);
        writeEntries(file, entries, count);
        return 0;
    }
    if (argc != 2 || argv[0][0] == '-') {
        fprintf(stderr, "adb: usage: %s --list | --remove LOCAL | --remove-all | LOCAL REMOTE\n",
                forward ? "forward" : "reverse");
        return 1;
    }
    int found = findEntry(entries, count, argv[0]);
    if (found >= 0 && (!forward || listenerRuns(&entries[found]))) {
        snprintf(entries[found].remote, sizeof entries[found].remote, "%s", argv[1]);
        writeEntries(file, entries, count);
        return 0;
    }
    if (found < 0 && count == maxEntries) {
        fputs("adb: error: too many rules\n", stderr);
        return 1;
    }
    unsigned long listener = 0;
    if (forward) {
        const unsigned port = forwardedPort(argv[0]);
        listener = port ? startListener(port) : 0;
        if (!listener) {
            fprintf(stderr, "adb: error: cannot bind listener: cannot listen on %s\n", argv[0]);
            return 1;
        }
    }
    if (found < 0)
        found = count++;
    snprintf(entries[found].local, sizeof entries[found].local, "%s", argv[0]);
    snprintf(entries[found].remote, sizeof entries[found].remote, "%s", argv[1]);
    entries[found].listener = listener;
    writeEntries(file, entries, count);
    return 0;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc == 3 && wcscmp(argv[1], L"--standin-forward-listener") == 0)
        return forwardListener((unsigned)_wtoi(argv[2]));
    logRun(argc, argv);
    if (argc == 2 && wcscmp(argv[1], L"track-devices") == 0) {
        trackDevices();
        return 0;
    }
    if (!deviceFile().present) {
        fputs("error: no devices/emulators found\n", stderr);
        return 1;
    }
    // The one device may be named.
    int first = 1;
    if (argc >= 3 && wcscmp(argv[1], L"-s") == 0) {
        if (wcscmp(argv[2], L"standin") != 0) {
            fprintf(stderr, "adb: device '%ls' not found\n", argv[2]);
            return 1;
        }
        first = 3;
    }
    if (argc > first && (wcscmp(argv[first], L"reverse") == 0 || wcscmp(argv[first], L"forward") == 0)) {
        char arguments[4][64];
        char *pointers[4];
        const int count = argc - first - 1;
        if (count > 4) {
            fputs("adb: error: too many arguments\n", stderr);
            return 1;
        }
        for (int i = 0; i < count; ++i) {
            WideCharToMultiByte(CP_UTF8, 0, argv[first + 1 + i], -1, arguments[i], sizeof arguments[i], NULL, NULL);
            arguments[i][sizeof arguments[i] - 1] = '\0';
            pointers[i] = arguments[i];
        }
        // Two runs at once (the program's and a check's) must not lose each other's change.
        const HANDLE lock = CreateMutexW(NULL, FALSE, L"Local\\ternil-standin-adb-rules");
        if (lock)
            WaitForSingleObject(lock, 10000);
        const int code = rulesCommand(argv[first][0] == L'f', count, pointers);
        if (lock) {
            ReleaseMutex(lock);
            CloseHandle(lock);
        }
        return code;
    }
    // The terminal has the tunnel's app of release 2.5.1, answered as Android answers: its
    // activity starts, and a broadcast is answered so whether or not anything received it.
    if (argc == first + 4 && wcscmp(argv[first], L"shell") == 0 && wcscmp(argv[first + 1], L"pm") == 0
            && wcscmp(argv[first + 2], L"path") == 0 && wcscmp(argv[first + 3], L"com.genymobile.gnirehtet") == 0) {
        puts("package:/data/app/com.genymobile.gnirehtet-1/base.apk");
    } else if (argc > first + 3 && wcscmp(argv[first], L"shell") == 0 && wcscmp(argv[first + 1], L"am") == 0
            && (wcscmp(argv[first + 2], L"broadcast") == 0 || wcscmp(argv[first + 2], L"start") == 0)) {
        const wchar_t *action = L"", *component = L"";
        for (int i = first + 3; i + 1 < argc; ++i) {
            if (wcscmp(argv[i], L"-a") == 0)
                action = argv[i + 1];
            else if (wcscmp(argv[i], L"-n") == 0)
                component = argv[i + 1];
        }
        if (wcscmp(argv[first + 2], L"start") == 0) {
            printf("Starting: Intent { act=%ls cmp=%ls }\n", action, component);
        } else {
            printf("Broadcasting: Intent { act=%ls flg=0x400000 cmp=%ls }\n", action, component);
            puts("Broadcast completed: result=0");
        }
    }
    return 0;
}
