#ifndef ADBSERVERWATCH_H
#define ADBSERVERWATCH_H

#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>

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
    // The other adb's folder and file name, once it was caught holding the port.
    QString otherAdbName() const { return otherAdb; }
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

    QString stranger;
    QString otherAdb;
    QElapsedTimer sinceFight;
    QTimer watch;
    int looks = 0;
};

#endif // ADBSERVERWATCH_H
