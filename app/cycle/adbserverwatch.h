#ifndef ADBSERVERWATCH_H
#define ADBSERVERWATCH_H

#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>

class QTcpSocket;

// What a fight with another adb shows as its name, as time goes (in ms of a monotonic clock).
// Only a holder whose server answered with a version other than our client's is named, and
// only for the fight it was seen in: a name from an earlier fight is forgotten.
class AdbFight
{
public:
    // Our client killed a server of another version: "… doesn't match this client (M); killing...".
    void noteKill(const QString &error, qint64 now);
    // A server held the port, run by the program NAME, and answered with this version (0: no answer).
    void noteHolder(const QString &name, int serverVersion, qint64 now);

    bool seen(qint64 now) const;
    QString name(qint64 now) const;

private:
    qint64 lastKill = -1;
    int ourVersion = 0;
    QString holder;
    int holderVersion = 0;
    qint64 holderNotedAt = -1;
};

// Who stands in adb's way on its server port: a program that is not adb, or another
// program's adb of another version that keeps killing our server and taking the port.
class AdbServerWatch : public QObject
{
    Q_OBJECT

public:
    explicit AdbServerWatch(QObject *parent = nullptr);

    // Told of every run of the list command as it ends.
    void noteListRun(int exitCode, QProcess::ExitStatus exitStatus, const QString &error);

    // A program that is not adb held the port at the latest failed run.
    bool strangerHoldsPort() const { return !stranger.isEmpty(); }
    QString strangerName() const { return stranger; }
    // The other adb took the port a moment ago; its kills come again within seconds.
    bool fightSeen() const;
    // The other adb's folder and file name, once it was caught holding the port in this fight.
    QString otherAdbName() const;
    // Told of every error output of our adb runs, the tracker's too: whichever of our
    // clients meets the other adb's server first ends it.
    void noteAdbError(const QString &error);
    // A program that is not adb holds the port at a check's start: named without a run.
    void noteStranger(const QString &name) { stranger = name; }
    // Another adb's server holds the port at a check's start and our client is to run.
    void noteOtherAdb(const QString &program);

signals:
    void otherAdbNamed();

private:
    friend class TestMainWindow;  // draws the named states with long names

    void lookForOtherAdb();
    void askVersion(const QString &program, qint64 processId);
    void readVersion();
    void endAsking(int version);

    QString stranger;
    AdbFight fight;
    QElapsedTimer clock;
    QTimer watch;
    int looks = 0;
    // The holder's server is asked its version over the port: no foreign file is run for it.
    QTcpSocket *asking = nullptr;
    QString askedProgram;
    qint64 askedProcess = 0;
    QByteArray reply;
    QTimer askBound;
};

#endif // ADBSERVERWATCH_H
