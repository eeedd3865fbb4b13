#ifndef PROCESSHELPER_H
#define PROCESSHELPER_H

#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

#include "process/tiedprocess.h"

class QTimer;

// The PC's ports forwarded to the terminal: the shop's software reaches its services through them.
inline constexpr quint16 forwardedPorts[] = { 54345, 54346, 54347 };

// How a run of run() ended.
struct RunResult {
    bool started = false;   // false: the program did not start at all
    bool killed = false;    // killed at its bound
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    int exitCode = -1;
    QByteArray output;
    QByteArray error;
    bool succeeded() const { return started && !killed && exitStatus == QProcess::NormalExit && exitCode == 0; }
};

// The command runner: every program the product starts, adb and the relay alike, starts
// here, under the one rule on what may be run, in the tools' folder and environment.
class ProcessHelper : public QObject
{
    Q_OBJECT

public:
    explicit ProcessHelper(QObject *parent = nullptr);
    ~ProcessHelper();

    // Each starts its command and returns at once: true when it started, false when
    // the program cannot be started or the previous run of that command still goes.
    bool startRelay();
    bool setupReverse();
    bool forwardPort1();
    bool forwardPort2();
    bool forwardPort3();
    bool listReverse();
    // "adb forward tcp:PORT tcp:PORT" beside the checks, for a forward that another tool took
    // away; forwardPutBack() tells how it ended. False too while the setup pass sets that port.
    bool putBackForward(quint16 port);
    // "adb start-server": before the first list and the device tracker, which would otherwise
    // both start a server and one of them fail. serverStartFinished() tells of its end.
    bool startServer();
    // Takes the relay's rule away again, so that nothing else on its port gets the traffic.
    bool removeReverse();
    // "adb devices"; its output comes through devicesListed().
    bool listDevices();
    // Starts "adb track-devices", which runs until its server ends; devicesChanged() tells of
    // each piece of its output. False while it runs, or when it was started less than a second ago.
    bool trackDevices();
    // On the terminal, beside the checks and one at a time: "adb shell COMMAND" for the tunnel
    // app (its start and stop, the query of its package). clientCallFinished() tells its end.
    bool runOnTerminal(const QStringList &command);
    // Takes the relay's rule away and waits for that up to timeout ms; for the program's end.
    // Empty when adb ran and exited with 0, else what went wrong, for the log.
    QString removeReverseBeforeExit(int timeout);

    // Runs program with arguments, killed when it takes over boundMs; done gets the result
    // later, never from within this call. At most one run per purpose at once: false while
    // that purpose's run goes, or when the rule forbids the program (deployed: ours).
    bool run(const QString &purpose, const QString &program, bool deployed, const QStringList &arguments,
             int boundMs, std::function<void(const RunResult &)> done);

    bool isRelayRunning() const;
    // Whether the latest "adb reverse" of our rule ran and exited with 0: the rule is listed now.
    bool ruleWasSet() const;
    qint64 relayProcessId() const { return relayProcess.processId(); }
    // The relay's program file in the tools' folder; empty when there is no such folder.
    QString relayPath() const { return gnirehtetPath; }
    // What the latest list command wrote on standard error.
    QString listError() const { return listErrorText; }
    // Every adb command goes to this device ("-s SERIAL"); empty lets adb pick the only one.
    void setDeviceSerial(const QString &serial) { deviceSerial = serial; }
    QString serial() const { return deviceSerial; }
    // Every adb command, the tracker included, runs with this program: the adb deployed
    // (empty), or the client of another program's adb server that holds adb's port. A change
    // ends the tracker; the next trackDevices() starts it with the new one.
    void setAdbProgram(const QString &program);
    QString adbProgram() const { return adbPath; }
    QString deployedAdb() const { return ourAdbPath; }
    // Why a file must not be started; empty when it may. Ours lies in a temporary folder that
    // all users share: the user's own, closed to others. Another program's adb runs from its
    // own folder: a regular file that no other user can change, nor any folder above it.
    static QString whyNotRunnable(const QString &program, bool deployed);

signals:
    void commandOutput(QString output);
    void commandError(QString error);
    void commandExitCode(int exitCode, QProcess::ExitStatus exitStatus);
    // The rule's setting or its removal has ended, whatever its outcome.
    void setupCommandFinished();
    // A forward put back by putBackForward() has ended; set: adb exited with 0.
    void forwardPutBack(quint16 port, bool set);
    void serverStartFinished();
    void devicesListed(QString output);
    // adb's server saw a device come, go or change its state (or the tracker started).
    void devicesChanged();
    // The tracker's list as it reports it: the serials listed, in whatever state.
    void devicesTracked(const QStringList &serials);
    // A start of the tunnel client or the query of its package has ended, or was killed at its bound.
    void clientCallFinished(int exitCode, QProcess::ExitStatus exitStatus, QString output, QString error);
    void relayStarted();
    void relayFinished(int exitCode, QProcess::ExitStatus exitStatus);
    // The relay logged that the terminal's tunnel client came or went.
    void relayClientsChanged();

private slots:
    void readCommandOutput();
    void readCommandError();
    void commandFinished(int exitCode, QProcess::ExitStatus exitStatus);

private:
    bool startCommand(QProcess &process, const QString &program, const QStringList &arguments);
    bool runAdbCommand(QProcess &process, const QStringList &arguments);
    bool runForward(QProcess &process, quint16 port);
    void stopBound(const QProcess &process);
    void readDeviceReports();
    void readRelayOutput();
    void prepare(QProcess &process) const;

    QString ourAdbPath;
    QString adbPath;  // the one in use
    QString gnirehtetPath;
    // Ends with the program, so that no relay is left holding its port.
    TiedProcess relayProcess;
    QProcess reverseProcess;
    QProcess forwardProcess1;
    QProcess forwardProcess2;
    QProcess forwardProcess3;
    QProcess putBackProcess;
    QProcess listProcess;
    QProcess removeProcess;
    QProcess devicesProcess;
    QProcess trackProcess;
    QProcess clientProcess;
    QProcess serverProcess;
    quint16 putBackPort = 0;
    QByteArray relayOutput;  // a line not yet ended
    QByteArray trackOutput;  // a report not yet whole
    QMap<QString, QProcess *> runs;  // run()'s, by purpose
    QElapsedTimer trackStarted;
    QString deviceSerial;
    QString listErrorText;
    QHash<const QProcess *, QTimer *> commandBounds;
};

#endif // PROCESSHELPER_H
