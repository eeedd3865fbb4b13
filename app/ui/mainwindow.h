#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include "cycle/connectioncheck.h"
#include "system/namedlock.h"
#include "process/processhelper.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QSystemTrayIcon>

QT_BEGIN_NAMESPACE
class QAction;
class QMenu;
class QTimer;
namespace Ui { class MainWindow; }
QT_END_NAMESPACE

class AdbClientFinder;
class AdbServerWatch;
class Announcer;
class ClientStarter;
class EventLog;
class ForwardKeeper;
class PcInternet;
class RelayLauncher;

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // eventLog: where the events go for support; none writes nothing.
    explicit MainWindow(EventLog *eventLog = nullptr, QWidget *parent = nullptr);
    ~MainWindow();

private slots:
    void handleCommandOutput(QString output);
    void handleCommandError(QString error);
    void handleCommandExitCode(int exitCode, QProcess::ExitStatus exitStatus);
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void trayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void setTrayIconActions();
    void showTrayIcon();
    void runNextSetupCommand();
    void handleRelayLaunched(RelayState state);
    void handleDevicesListed(QString output);

private:
    friend class TestMainWindow;

    void setStatus(ConnectionStatus status);
    QString causeOf(ConnectionStatus status) const;
    void checkConnection();
    void listReverse(CheckPhase phase);
    void follow(const CheckDecision &decision);
    void finishCheck();
    void runSetupCommands();
    void extractTools();
    void copyResourceFile(const QString &source, const QString &destination);

    Ui::MainWindow *ui;
    QTimer *pollTimer = nullptr;
    ProcessHelper processHelper;
    QString lastOutput;
    struct {
        CheckPhase phase = CheckPhase::Idle;
        int listRuns = 0;
        int setupStep = 0;
        bool requested = false;  // adb reported a change while this check ran
        // These outlive the check: the latest setup pass's relay, and whether this copy
        // ever set the rule (it takes it away again at its end).
        RelayState relay = RelayState::Unknown;
        bool ruleSet = false;
        bool ruleJustSet = false;  // by this check's setup pass
        bool serverStarted = false;  // this copy's one "adb start-server" was run
        // Runs from the setting of our rule or the terminal's leaving while the terminal is away.
        QElapsedTimer terminalAway;
    } check;
    RelayLauncher *relayLauncher = nullptr;
    AdbServerWatch *adbServerWatch = nullptr;
    AdbClientFinder *adbClientFinder = nullptr;
    ForwardKeeper *forwardKeeper = nullptr;
    ClientStarter *clientStarter = nullptr;
    // Whether the PC itself has internet to share, as the system says.
    PcInternet *pcInternet = nullptr;
    ConnectionStatus shownStatus = SettingUp;
    // The adb server, the terminal's rules and the relay's port belong to the whole machine:
    // one copy serves the terminal, the copies of other users and sessions wait.
    NamedLock servingClaim;
    QMenu *trayIconMenu = nullptr;
    QAction *minimizeAction = nullptr;
    QAction *restoreAction = nullptr;
    QAction *quitAction = nullptr;
    QSystemTrayIcon *trayIcon = nullptr;
    // Tells the log, and the tray when nobody may be looking.
    Announcer *announcer = nullptr;
};

#endif // MAINWINDOW_H
