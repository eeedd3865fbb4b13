// For the checks under wine: prints the text of every tool tip window on the desktop, one a
// line in UTF-8. Wine's tray shows an icon's tool tip in such a window of its own process;
// WM_GETTEXT reads it from outside, as it reads any window's text.

#include <windows.h>

#include <stdio.h>

static BOOL CALLBACK printToolTip(HWND window, LPARAM unused)
{
    (void)unused;
    wchar_t className[64];
    if (!GetClassNameW(window, className, 64) || lstrcmpiW(className, L"tooltips_class32") != 0)
        return TRUE;
    wchar_t text[512];
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXT, 512, (LPARAM)text, SMTO_ABORTIFHUNG, 2000, &length)
        || length == 0)
        return TRUE;
    char utf8[2048];
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, (int)length, utf8, sizeof utf8, NULL, NULL);
    if (bytes > 0) {
        fwrite(utf8, 1, (size_t)bytes, stdout);
        fputc('\n', stdout);
    }
    return TRUE;
}

int main(void)
{
    EnumWindows(printToolTip, 0);
    return 0;
}
