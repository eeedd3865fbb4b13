/*
 * Reads a holder's process id and start time out of a record's file name, then tells whether that
 * process is still the one recorded.
 */
#include "system/namedlock.h"

#include <QStringList>

NamedLock::NamedLock(const QString &name, Scope scope)
    : name(name)
    , scope(scope)
{
}

NamedLock::HolderRecord NamedLock::HolderRecord::parse(const QString &fileName, const QString &lockName)
{
    HolderRecord record;
    if (!fileName.startsWith(lockName + QLatin1Char('.')))
        return record;
    const QStringList parts = fileName.mid(lockName.size() + 1).split(QLatin1Char('.'));
    if (parts.size() > 2)
        return record;
    bool pidOk = false;
    // A name without a start time is valid too: "L.12" gives pid 12, started 0.
    bool startOk = parts.size() == 1;
    const quint32 pid = parts.at(0).toUInt(&pidOk);
    const quint64 started = parts.size() == 2 ? parts.at(1).toULongLong(&startOk) : 0;
    if (pidOk && startOk) {
        record.pid = pid;
        record.started = started;
    }
    return record;
}

bool NamedLock::HolderRecord::isStale(bool running, quint64 runningStarted) const
{
    // An unknown start on either side keeps a running holder's record; 500 against 700 means the
    // id was reused.
    return !running || (started != 0 && runningStarted != 0 && started != runningStarted);
}
