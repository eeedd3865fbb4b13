#ifndef EVENTLOG_H
#define EVENTLOG_H

#include <QElapsedTimer>
#include <QString>

// The log for support: TernilInternet.log, UTF-8, one line per event with its local time
// to the millisecond. At 1 MiB it becomes TernilInternet.old.log (one old file kept). An
// event that repeats is written once and then counted. The file is opened for each event
// only (events are rare), so that a second copy of the same user, or a viewer, shares it:
// each line goes whole to the end, whoever else writes, and two copies that find the file
// full together rotate it once. A write or rotation that fails
// (full disk, read-only folder, a file held without delete sharing) costs nothing more:
// the log rests for a minute and drops what comes.
class EventLog
{
public:
    // The user's own application data folder (%LOCALAPPDATA%\TernilInternet, ~/.local/share/TernilInternet).
    static QString defaultFolder();

    explicit EventLog(const QString &folder);
    ~EventLog();

    void write(const QString &event);
    QString filePath() const { return folder + QStringLiteral("/TernilInternet.log"); }
    QString oldFilePath() const { return folder + QStringLiteral("/TernilInternet.old.log"); }

private:
    Q_DISABLE_COPY(EventLog)

    void append(const QString &text);
    void writeRepeats();

    QString folder;
    QString lastEvent;
    int repeats = 0;
    QString lastRepeatStamp;
    QElapsedTimer sinceFailure;
};

#endif // EVENTLOG_H
