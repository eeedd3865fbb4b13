#ifndef PROCINFO_H
#define PROCINFO_H

// What Linux's /proc tells about a process, for tests that watch programs from outside.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QMap>
#include <QString>

#include <unistd.h>

namespace procinfo {

// The parent's id from /proc/PID/stat; the command name before it may hold spaces.
inline qint64 parentOf(qint64 pid)
{
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() : 0;
}

inline QList<qint64> childrenOf(qint64 parent)
{
    QList<qint64> children;
    const QStringList entries = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (ok && parentOf(pid) == parent)
            children << pid;
    }
    return children;
}

inline QString executableOf(qint64 pid)
{
    return QFileInfo(QString("/proc/%1/exe").arg(pid)).symLinkTarget();
}

inline QStringList argumentsOf(qint64 pid)
{
    QFile file(QString("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList arguments;
    for (const QByteArray &argument : file.readAll().split('\0'))
        arguments << QString::fromLocal8Bit(argument);
    if (!arguments.isEmpty() && arguments.last().isEmpty())
        arguments.removeLast();
    return arguments;
}

// The children of parent that run the given file.
inline QList<qint64> childrenRunning(qint64 parent, const QString &program)
{
    QList<qint64> found;
    for (qint64 pid : childrenOf(parent)) {
        if (executableOf(pid) == program)
            found << pid;
    }
    return found;
}

// Resident memory in KiB (VmRSS of /proc/PID/status), or -1.
inline qint64 residentKiB(qint64 pid)
{
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

inline int openFileCount(qint64 pid)
{
    return QDir(QString("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();
}

// What each open descriptor of the process refers to ("socket:[123]", "pipe:[45]", a path).
inline QMap<int, QString> descriptorsOf(qint64 pid)
{
    QMap<int, QString> descriptors;
    const QString folder = QString("/proc/%1/fd").arg(pid);
    for (const QString &fd : QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        // As the link reads: Qt would make "socket:[123]" a path in the folder.
        char target[4096];
        const ssize_t length = ::readlink(QFile::encodeName(folder + '/' + fd).constData(), target, sizeof target);
        descriptors.insert(fd.toInt(), length > 0 ? QString::fromLocal8Bit(target, int(length)) : QString());
    }
    return descriptors;
}

} // namespace procinfo

#endif // PROCINFO_H
