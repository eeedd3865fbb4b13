#ifndef ADBCLIENTFINDER_H
#define ADBCLIENTFINDER_H

#include "cycle/adbchoice.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QObject>
#include <QString>

#include <optional>

class ProcessHelper;
struct RunResult;

// Which adb client talks to the server on adb's port. Phone suites and vendor tools keep
// their own adb's server running there, and any client of another version kills it: such a
// server is served by its own program's client, so that both programs keep working. Looks at
// the port's holder at each check's start, cheaply while the holder found before still runs.
// `adb version` runs through the runner, never waited for: a choice that needs one waits.
class AdbClientFinder : public QObject
{
    Q_OBJECT

public:
    explicit AdbClientFinder(ProcessHelper &runner, QObject *parent = nullptr);

    // The adb that runs this check's commands; none while a version it needs is not known
    // yet: answered() tells when to ask again.
    std::optional<QString> choose();

    // The one judge of who holds adb's port. The program that held it at the latest look,
    // when it is not adb: its name for the window; empty otherwise (free, adb, or a holder
    // the system does not name unless adb itself said that no adb holds it).
    QString strangerOnPort() const { return stranger; }
    // Looks at the port now. adbSaysStranger: a run of ours just failed as only a program that
    // is not adb makes it fail (adb's own words, or a run that hung).
    void lookAgain(bool adbSaysStranger);
    // Whether another program's adb server holds adb's port now (or a server that the system
    // does not name): its own client is to talk to it.
    bool otherAdbServes();

signals:
    // For the log: which adb serves now, or why the holder's own client cannot.
    void changed(const QString &event);
    // Another program's adb of another version, or of one not known, holds the port and our
    // client is to run: in a fight, its name.
    void otherAdbInTheWay(const QString &program);
    // A version that a choice waited for has come (or failed): the time to choose again.
    void answered();

private:
    friend class TestMainWindow;  // draws the named state with a long name

    struct Version {
        QDateTime modified;
        qint64 size = -1;
        int number = 0;     // 0: it did not answer
        QString firstLine;
        QString failure;    // why not, for the log
    };

    void lookAtPort();
    void take(const class PortOwner &owner, bool adbSaysStranger);
    const Version *knownVersion(const QString &path) const;
    // The version, or none while the check is to wait for it; failure: why there is none.
    std::optional<int> versionFor(const QString &path, bool deployed, QString *failure);
    // Starts `adb version` of the file unless it runs, or its retry is not due yet.
    void ask(const QString &path, bool deployed);
    void readVersion(const QString &path, const RunResult &result);
    void tellProgram();
    void tellServing(const QString &versionLine);

    ProcessHelper &runner;
    QString ourProgram;
    // The port's holder at the latest look.
    bool held = false;
    qint64 holderPid = 0;
    QString holderProgram;
    QString holderExecutable;  // as the system names it, a bare name or none included
    QString stranger;
    bool choiceWaits = false;  // the latest choice ended for want of a version
    QElapsedTimer sinceLook;
    AdbChoice current;
    QString toldRefusal;
    // `adb version` of each file that answered; a file replaced at its path is asked again.
    QHash<QString, Version> versions;
    // Files whose `adb version` runs now.
    QSet<QString> asking;
    // Files whose version run failed or passed its bound: tried again after a while, by a
    // later check's choice.
    struct Retry {
        int failures = 0;
        QElapsedTimer since;
        QString failure;  // the latest, for the log
    };
    QHash<QString, Retry> retries;
};

#endif // ADBCLIENTFINDER_H
