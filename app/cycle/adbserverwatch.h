#ifndef ADBSERVERWATCH_H
#define ADBSERVERWATCH_H

#include <QElapsedTimer>
#include <QObject>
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

// Another program's adb of another version that keeps killing our server and taking
// adb's port: whether such a fight goes on, and the other adb's name.
class AdbServerWatch : public QObject
{
    Q_OBJECT

public:
    explicit AdbServerWatch(QObject *parent = nullptr);

    // The other adb took the port a moment ago; its kills come again within seconds.
    bool fightSeen() const;
    // The other adb's folder and file name, once it was caught holding the port in this fight.
    QString otherAdbName() const;
    // A client of ours killed another version's server: adb's line, from whichever of our
    // clients met that server first.
    void noteKill(const QString &line);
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
