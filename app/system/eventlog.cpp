#include "system/eventlog.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QStandardPaths>
#include <QThread>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const qint64 rotationSize = 1024 * 1024;
// After a failed write the log rests this long: no loop of retries against a full disk.
const qint64 restAfterFailure = 60000;

enum class Appended { Done, Failed };

QString stamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

// A line cut short by an earlier write (a full disk) must not swallow the next one.
QByteArray onItsOwnLine(const QByteArray &line, qint64 size, char last)
{
    return size > 0 && last != '\n' ? '\n' + line : line;
}

// A file renamed away by another copy while this one waited for its lock is opened anew.
const int openTries = 5;
const int lockWaitMs = 500;

#ifdef Q_OS_WIN

// Far past any size the log reaches: a lock there keeps no one from the file's bytes.
const DWORD lockOffsetHigh = 0x40000000u;

HANDLE openForAppending(const QString &path)
{
    return ::CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                         FILE_READ_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Another copy holds the lock for a write only; a lock held for longer (not by a copy of
// ours) costs this write, never a hang.
bool lockWithin(HANDLE file, OVERLAPPED *at)
{
    const QDeadlineTimer bound(lockWaitMs);
    while (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, at)) {
        if (::GetLastError() != ERROR_LOCK_VIOLATION || bound.hasExpired())
            return false;
        ::Sleep(1);
    }
    return true;
}

// The file at the path is still the one held: nobody renamed it away meanwhile.
bool stillAt(HANDLE file, const QString &path)
{
    const HANDLE there = ::CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                                       FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (there == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION held {};
    BY_HANDLE_FILE_INFORMATION found {};
    const bool same = ::GetFileInformationByHandle(file, &held) && ::GetFileInformationByHandle(there, &found)
            && held.dwVolumeSerialNumber == found.dwVolumeSerialNumber
            && held.nFileIndexHigh == found.nFileIndexHigh && held.nFileIndexLow == found.nFileIndexLow;
    ::CloseHandle(there);
    return same;
}

// A rename or nothing: Qt's fallback would copy the file and delete the copy when the
// original cannot go, and the live file would grow without bound.
bool renameOver(const QString &from, const QString &to)
{
    return ::MoveFileExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(from).utf16()),
                         reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(to).utf16()),
                         MOVEFILE_REPLACE_EXISTING);
}

// Opened for appending only, each write goes to the end as a whole, whoever else writes;
// shared for deleting, so that another copy's rotation can rename the file meanwhile. Each
// copy measures, rotates and writes under a lock of the file at the path, so that two copies
// that find it full together rename it once: the second finds a new file there.
Appended appendLine(const QString &path, const QString &oldPath, const QByteArray &line, qint64 maxSize)
{
    for (int tries = 0; tries < openTries; ++tries) {
        const HANDLE file = openForAppending(path);
        if (file == INVALID_HANDLE_VALUE)
            return Appended::Failed;
        OVERLAPPED lockAt {};
        lockAt.OffsetHigh = lockOffsetHigh;
        if (!lockWithin(file, &lockAt)) {
            ::CloseHandle(file);
            return Appended::Failed;
        }
        const auto release = [&] {
            ::UnlockFileEx(file, 0, 1, 0, &lockAt);
            ::CloseHandle(file);
        };
        if (!stillAt(file, path)) {
            release();
            continue;
        }
        LARGE_INTEGER size {};
        char last = '\n';
        if (!::GetFileSizeEx(file, &size)) {
            release();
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
            // A rotation that cannot rename fails, rather than let the file grow.
            const bool renamed = renameOver(path, oldPath);
            release();
            if (!renamed)
                return Appended::Failed;
            continue;
        }
        OVERLAPPED end {};
        end.Offset = end.OffsetHigh = 0xffffffffu;
        DWORD written = 0;
        const bool whole = ::WriteFile(file, bytes.constData(), DWORD(bytes.size()), &written, &end)
                        && written == DWORD(bytes.size());
        release();
        return whole ? Appended::Done : Appended::Failed;
    }
    return Appended::Failed;
}

#else

// Another copy holds the lock for a write only; a lock held for longer (not by a copy of
// ours) costs this write, never a hang.
bool lockWithin(int fd)
{
    const QDeadlineTimer bound(lockWaitMs);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || bound.hasExpired())
            return false;
        QThread::usleep(500);
    }
    return true;
}

// The file at the path is still the one held: nobody renamed it away meanwhile.
bool stillAt(int fd, const QByteArray &path)
{
    struct stat held;
    struct stat found;
    return ::fstat(fd, &held) == 0 && ::stat(path.constData(), &found) == 0
            && held.st_dev == found.st_dev && held.st_ino == found.st_ino;
}

// O_APPEND: each write goes to the end as a whole, whoever else writes. Each copy measures,
// rotates and writes under a lock of the file at the path, so that two copies that find it
// full together rename it once: the second finds a new file there.
Appended appendLine(const QString &path, const QString &oldPath, const QByteArray &line, qint64 maxSize)
{
    const QByteArray name = QFile::encodeName(path);
    for (int tries = 0; tries < openTries; ++tries) {
        const int fd = ::open(name.constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return Appended::Failed;
        if (!lockWithin(fd)) {
            ::close(fd);
            return Appended::Failed;
        }
        if (!stillAt(fd, name)) {
            ::close(fd);
            continue;
        }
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
            // A rotation that cannot rename fails, rather than let the file grow.
            const bool renamed = ::rename(name.constData(), QFile::encodeName(oldPath).constData()) == 0;
            ::close(fd);
            if (!renamed)
                return Appended::Failed;
            continue;
        }
        const bool whole = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
        ::close(fd);
        return whole ? Appended::Done : Appended::Failed;
    }
    return Appended::Failed;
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
    // A rotation that cannot rename rests too, rather than let the file grow.
    if (appendLine(filePath(), oldFilePath(), bytes, rotationSize) != Appended::Done)
        sinceFailure.start();
}
