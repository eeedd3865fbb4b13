#ifndef PROCESSHELPER_H
#define PROCESSHELPER_H

#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

#include "process/tiedprocess.h"

// The PC's ports forwarded to the terminal: the shop's software reaches its services through them.
inline constexpr quint16 forwardedPorts[] = { 54345, 54346, 54347 };

// How one run ended, for the code that asked for it.
struct RunResult {
    QString refusal;        // why it never ran: the rule on what may run, a run of that purpose
                            // still going, a program that could not start; empty when it ran
    bool started = false;   // false: refused or the program did not start at all
    bool killed = false;    // killed at its bound
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    int exitCode = -1;
    QByteArray output;
    QByteArray error;
    // The program ran to its own end, whatever its exit code: its words can be read.
    bool endedNormally() const { return started && !killed && exitStatus == QProcess::NormalExit; }
    bool succeeded() const { return endedNormally() && exitCode == 0; }
    // The streams as text: the bytes up to the first NUL, as UTF-8.
    QString outputText() const;
    QString errorText() const;
};

using RunDone = std::function<void(const RunResult &)>;

// The command runner: every program the product starts, adb and the relay alike, starts
// here, under the one rule on what may be run, in the tools' folder and environment. Each
// short command is a run whose result goes to the code that asked for it, refusals
// included, always later than the call; only the relay and the device tracker live long.
class ProcessHelper : public QObject
{
    Q_OBJECT

public:
    explicit ProcessHelper(QObject *parent = nullptr);
    ~ProcessHelper();

    // Runs program with arguments, killed when it takes over boundMs. done gets the result
    // later, never from within this call, whatever happens. At most one run per purpose at
    // once; deployed: the file is ours, in the tools' folder (see whyNotRunnable()).
    void run(const QString &purpose, const QString &program, bool deployed, const QStringList &arguments,
             int boundMs, RunDone done);

    // adb's commands, with the adb in use, aimed at the device chosen, bounded to 5 s.
    void setupReverse(RunDone done = {});
    void forwardPort1(RunDone done = {});
    void forwardPort2(RunDone done = {});
    void forwardPort3(RunDone done = {});
    // Any of our forwards; one already being set is refused.
    void forwardPort(quint16 port, RunDone done = {});
    // Tells its output, error and end through commandOutput(), commandError() and
    // commandExitCode() too, in that order, as soon as it has ended.
    void listReverse(RunDone done = {});
    void removeReverse(RunDone done = {});
    // Before the first list and the device tracker, which would otherwise both start a
    // server and one of them fail.
    void startServer(RunDone done = {});
    void listDevices(RunDone done = {});
    // "adb shell COMMAND" on the terminal, one at a time.
    void runOnTerminal(const QStringList &command, RunDone done);

    // The long-lived two. True when the relay started (or runs already: false then).
    bool startRelay();
    // Starts "adb track-devices", which runs until its server ends; devicesChanged() tells of
    // each piece of its output. False while it runs, or when it was started less than a second ago.
    bool trackDevices();

    // Takes the relay's rule away and waits for that up to timeout ms: for the program's end,
    // when nothing is left to hear of a later result. Empty when adb exited with 0, else
    // what went wrong, for the log.
    QString removeReverseBeforeExit(int timeout);

    bool isRelayRunning() const;
    qint64 relayProcessId() const { return relayProcess.processId(); }
    // The relay's program file in the tools' folder; empty when there is no such folder.
    QString relayPath() const { return gnirehtetPath; }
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
    // What every child wrote on standard error: an adb run's at its end, the relay's and the
    // tracker's as it comes. For the log; no decision is made from it.
    void commandError(QString error);
    void commandExitCode(int exitCode, QProcess::ExitStatus exitStatus);
    // A client of ours found a server of another version on adb's port and killed it
    // ("adb server version (N) doesn't match this client (M); killing..."): adb's own line.
    void otherServerKilled(QString line);
    // adb's server saw a device come, go or change its state (or the tracker started).
    void devicesChanged();
    // The tracker's list as it reports it: the serials listed, in whatever state.
    void devicesTracked(const QStringList &serials);
    void relayStarted();
    void relayFinished(int exitCode, QProcess::ExitStatus exitStatus);
    // The relay logged that the terminal's tunnel client came or went.
    void relayClientsChanged();

private:
    friend class TestMainWindow;

    QProcess *launch(const QString &purpose, const QString &program, bool deployed, const QStringList &arguments,
                     int boundMs, RunDone done);
    void runAdb(const QString &purpose, const QStringList &arguments, RunDone done, bool tellsOutput = false);
    void readDeviceReports();
    void readRelayOutput();
    void readChildError(QProcess &process);
    void noteAdbError(const QString &error);
    void prepare(QProcess &process) const;

    QString ourAdbPath;
    QString adbPath;  // the one in use
    QString gnirehtetPath;
    // Both end with the program, so that no relay is left holding its port and no tracker
    // is left behind with the server.
    TiedProcess relayProcess;
    TiedProcess trackProcess;
    QByteArray relayOutput;  // a line not yet ended
    QByteArray trackOutput;  // a report not yet whole
    QMap<QString, QProcess *> runs;  // by purpose
    QElapsedTimer trackStarted;
    QString deviceSerial;
};

#endif // PROCESSHELPER_H
