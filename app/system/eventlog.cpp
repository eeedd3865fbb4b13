#include "system/eventlog.h"

#include <QDateTime>
#include <QDir>
#include <QStandardPaths>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const qint64 rotationSize = 1024 * 1024;
// After a failed write the log rests this long: no loop of retries against a full disk.
const qint64 restAfterFailure = 60000;

enum class Appended { Done, Full, Failed };

QString stamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

// A line cut short by an earlier write (a full disk) must not swallow the next one.
QByteArray onItsOwnLine(const QByteArray &line, qint64 size, char last)
{
    return size > 0 && last != '\n' ? '\n' + line : line;
}

#ifdef Q_OS_WIN

// Opened for appending only, each write goes to the end as a whole, whoever else writes;
// shared for deleting, so that another copy's rotation can rename the file meanwhile.
Appended appendLine(const QString &path, const QByteArray &line, qint64 maxSize)
{
    const HANDLE file = ::CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                                      FILE_READ_DATA | FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Appended::Failed;
    LARGE_INTEGER size {};
    char last = '\n';
    if (!::GetFileSizeEx(file, &size)) {
        ::CloseHandle(file);
        return Appended::Failed;
    }
    if (size.QuadPart > 0) {
        OVERLAPPED at {};
        at.Offset = DWORD(quint64(size.QuadPart - 1) & 0xffffffffu);
        at.OffsetHigh = DWORD(quint64(size.QuadPart - 1) >> 32);
        DWORD got = 0;
        if (!::ReadFile(file, &last, 1, &got, &at) || got != 1)
            last = '\n';
    }
    const QByteArray bytes = onItsOwnLine(line, size.QuadPart, last);
    if (size.QuadPart > 0 && size.QuadPart + bytes.size() > maxSize) {
        ::CloseHandle(file);
        return Appended::Full;
    }
    OVERLAPPED end {};
    end.Offset = end.OffsetHigh = 0xffffffffu;
    DWORD written = 0;
    const bool whole = ::WriteFile(file, bytes.constData(), DWORD(bytes.size()), &written, &end)
                    && written == DWORD(bytes.size());
    ::CloseHandle(file);
    return whole ? Appended::Done : Appended::Failed;
}

// A rename or nothing: Qt's fallback would copy the file and delete the copy when the
// original cannot go, and the live file would grow without bound.
bool renameOver(const QString &from, const QString &to)
{
    return ::MoveFileExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(from).utf16()),
                         reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(to).utf16()),
                         MOVEFILE_REPLACE_EXISTING);
}

#else

// O_APPEND: each write goes to the end as a whole, whoever else writes.
Appended appendLine(const QString &path, const QByteArray &line, qint64 maxSize)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return Appended::Failed;
    struct stat info;
    char last = '\n';
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return Appended::Failed;
    }
    if (info.st_size > 0 && ::pread(fd, &last, 1, info.st_size - 1) != 1)
        last = '\n';
    const QByteArray bytes = onItsOwnLine(line, info.st_size, last);
    if (info.st_size > 0 && info.st_size + bytes.size() > maxSize) {
        ::close(fd);
        return Appended::Full;
    }
    const bool whole = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    ::close(fd);
    return whole ? Appended::Done : Appended::Failed;
}

bool renameOver(const QString &from, const QString &to)
{
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

#endif

} // namespace

QString EventLog::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

EventLog::EventLog(const QString &folder)
    : folder(folder)
{
}

EventLog::~EventLog()
{
    writeRepeats();
}

void EventLog::write(const QString &event)
{
    if (event == lastEvent) {
        ++repeats;
        lastRepeatStamp = stamp();
        return;
    }
    writeRepeats();
    lastEvent = event;
    append(stamp() + QLatin1Char(' ') + event);
}

void EventLog::writeRepeats()
{
    if (repeats == 0)
        return;
    append(QStringLiteral("%1 (то же ещё %2 раз, последний в %3)").arg(stamp()).arg(repeats).arg(lastRepeatStamp));
    repeats = 0;
}

void EventLog::append(const QString &text)
{
    if (sinceFailure.isValid() && sinceFailure.elapsed() < restAfterFailure)
        return;
    sinceFailure.invalidate();
    // One line per event, whatever the event's text holds.
    QString line = text;
    line.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QByteArray bytes = line.toUtf8() + '\n';
    if (!QDir().mkpath(folder)) {
        sinceFailure.start();
        return;
    }
    Appended appended = appendLine(filePath(), bytes, rotationSize);
    // A rotation that cannot rename rests too, rather than let the file grow.
    if (appended == Appended::Full)
        appended = renameOver(filePath(), oldFilePath()) ? appendLine(filePath(), bytes, rotationSize)
                                                         : Appended::Failed;
    if (appended != Appended::Done)
        sinceFailure.start();
}
