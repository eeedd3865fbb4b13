#ifndef SUPERVISOR_H
#define SUPERVISOR_H

#include "cycle/connectioncheck.h"
#include "process/processhelper.h"
#include "system/namedlock.h"
#include "system/pcinternet.h"

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>

class QTimer;
class AdbClientFinder;
class AdbServerWatch;
class ClientStarter;
class ForwardKeeper;
class RelayLauncher;

// A state to show, with what the window and the log name beside it.
struct ShownState {
    ConnectionStatus status = SettingUp;
    QString name;   // the program that stands in the way, for the states that name it
    QString cause;  // for the log: who stands in the way, or adb's own words
    PcConnectivity connectivity = PcConnectivity::Unknown;  // PcOffline's kind
};

// Runs the check cycle: the claim, the adb choice, the server start, the list, the setup
// pass, the forwards, the client start and the PC's internet. One check runs at a time; it
// moves from phase to phase on the end of each run, and ends only by going back to Idle.
class Supervisor : public QObject
{
    Q_OBJECT

public:
    explicit Supervisor(QObject *parent = nullptr);
    ~Supervisor();

    // Deploys the tools and starts the first check.
    void start();

signals:
    void stateChanged(const ShownState &state);
    // For the log.
    void event(const QString &text);
    void claimTried(bool held);
    void trackerStarted();
    void terminalSeen(bool inTunnel);

private:
    friend class TestMainWindow;

    // The check's phases, in the order a check runs them; each starts its run and names the
    // next step in that run's result.
    void checkConnection();
    void chooseAdb();
    void startServer();
    void listReverse(CheckPhase phase);
    void listed(const RunResult &result);
    void judge(int exitCode, const QString &output, const QString &error);
    void follow(const CheckDecision &decision);
    void listDevices();
    void launchRelay();
    void relayLaunched(RelayState state);
    void setRule();
    void ruleSet(const RunResult &result);
    void recheck();
    void finishCheck();
    // Beside the checks.
    void scheduleForwards();
    void setForwards();
    void setStatus(ConnectionStatus status);
    void devicesTracked(const QStringList &serials);

    QTimer *pollTimer = nullptr;
    ProcessHelper processHelper;
    struct {
        CheckPhase phase = CheckPhase::Idle;
        int listRuns = 0;
        QString listError;  // what the latest list wrote on standard error
        bool requested = false;  // adb reported a change while this check ran
        // These outlive the check: the latest setup pass's relay, and whether this copy
        // ever set the rule (it takes it away again at its end).
        RelayState relay = RelayState::Unknown;
        bool ruleSet = false;
        bool ruleJustSet = false;  // by this check's setup pass
        bool forwardsDue = false;  // the setup pass's forwards follow its judgement
        bool serverStartDue = true;  // our server is about to be (re)started
        // Runs from the setting of our rule or the terminal's leaving while the terminal is away.
        QElapsedTimer terminalAway;
        // What the latest judgement found, for the PC's internet's changes between checks.
        bool terminalInTunnel = false;
    } check;
    // The devices in the tracker's latest list: a serial that goes is a device unplugged.
    QStringList trackedSerials;
    RelayLauncher *relayLauncher = nullptr;
    AdbServerWatch *adbServerWatch = nullptr;
    AdbClientFinder *adbClientFinder = nullptr;
    ForwardKeeper *forwardKeeper = nullptr;
    ClientStarter *clientStarter = nullptr;
    // Whether the PC itself has internet to share, as the system says.
    PcInternet *pcInternet = nullptr;
    // When our relay last held a connection to the internet, looked for while the system says
    // "limited".
    QElapsedTimer lastWayOut;
    bool started = false;
    // The adb server, the terminal's rules and the relay's port belong to the whole machine:
    // one copy serves the terminal, the copies of other users and sessions wait.
    NamedLock servingClaim;
};

#endif // SUPERVISOR_H
