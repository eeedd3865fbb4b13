#ifndef ADBCLIENTFINDER_H
#define ADBCLIENTFINDER_H

#include "cycle/adbchoice.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QProcess>
#include <QString>

// Which adb client talks to the server on adb's port. Phone suites and vendor tools keep
// their own adb's server running there, and any client of another version kills it: such a
// server is served by its own program's client, so that both programs keep working. Looks at
// the port's holder at each check's start, cheaply while the holder found before still runs.
class AdbClientFinder : public QObject
{
    Q_OBJECT

public:
    explicit AdbClientFinder(const QString &ourProgram, QObject *parent = nullptr);
    ~AdbClientFinder();

    // The adb that runs this check's commands.
    QString choose();

signals:
    // For the log: which adb serves now, or why the holder's own client cannot.
    void changed(const QString &event);
    // Another program's adb holds the port and our client is to run: in a fight, its name.
    void otherAdbInTheWay(const QString &program);

private:
    struct Version {
        QDateTime modified;
        qint64 size = -1;
        int number = 0;     // 0: it did not answer
        QString firstLine;
        QString failure;    // why not, for the log
    };

    void lookAtPort();
    const Version *knownVersion(const QString &path) const;
    Version versionOf(const QString &path);
    void remember(const QString &path, const Version &version);
    void tellProgram();
    void tellServing(const QString &versionLine);
    void readOwnVersion(int exitCode, QProcess::ExitStatus exitStatus);

    QString ourProgram;
    // The port's holder at the latest look.
    bool held = false;
    qint64 holderPid = 0;
    QString holderProgram;
    QElapsedTimer sinceLook;
    AdbChoice current;
    QString toldRefusal;
    // `adb version` of each file, asked once; a file replaced at its path is asked again.
    QHash<QString, Version> versions;
    // Our own version for the log, asked in the background: the first check must not wait.
    QProcess ownVersion;
};

#endif // ADBCLIENTFINDER_H
