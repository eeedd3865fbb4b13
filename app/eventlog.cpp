/*
 * Appends time-stamped events to a log file, folding a run of equal events into its first line
 * plus one summary. write() holds repeats back until a different event or the destructor releases
 * them through writeRepeats(). Both paths end in append(), which opens the file on demand, rotates
 * it by size and goes quiet for a while after a failure.
 */
#include "eventlog.h"

#include <QDateTime>
#include <QDir>
#include <QStandardPaths>

namespace {

const qint64 rotationSize = 1024 * 1024;
// After a failed write the log rests this long: no loop of retries against a full disk.
const qint64 restAfterFailure = 60000;

QString stamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

} // namespace

QString EventLog::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

EventLog::EventLog(const QString &folder)
    : folder(folder)
    , file(folder + QStringLiteral("/TernilInternet.log"))
{
}

EventLog::~EventLog()
{
    writeRepeats();
}

QString EventLog::oldFilePath() const
{
    return folder + QStringLiteral("/TernilInternet.old.log");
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

// Four equal events in a row give one ordinary line and then a summary counting 3, stamped with
// the time of writing and naming the time of the last repeat.
void EventLog::writeRepeats()
{
    if (repeats == 0)
        return;
    append(QStringLiteral("%1 (то же ещё %2 раз, последний в %3)").arg(stamp()).arg(repeats).arg(lastRepeatStamp));
    repeats = 0;
}

void EventLog::append(const QString &text)
{
    // Lines that arrive during the rest are dropped, not queued.
    if (sinceFailure.isValid() && sinceFailure.elapsed() < restAfterFailure)
        return;
    sinceFailure.invalidate();
    // One line per event, whatever the event's text holds.
    QString line = text;
    line.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QByteArray bytes = line.toUtf8() + '\n';
    if (!file.isOpen() && !open())
        return;
    // Checked before writing, so a line that would cross the limit starts the new file. The old
    // log is removed first because QFile::rename() does not overwrite an existing file.
    if (file.size() + bytes.size() > rotationSize) {
        file.close();
        QFile::remove(oldFilePath());
        // Should the rename fail, the log starts afresh rather than grow without bound.
        if (!QFile::rename(file.fileName(), oldFilePath()))
            QFile::remove(file.fileName());
        if (!open())
            return;
    }
    // write() may only fill a buffer, so the flush is what reveals a full disk. Closing makes the
    // next attempt after the rest open the file anew.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        file.close();
        sinceFailure.start();
    }
}

bool EventLog::open()
{
    if (QDir().mkpath(folder) && file.open(QIODevice::WriteOnly | QIODevice::Append))
        return true;
    sinceFailure.start();
    return false;
}
