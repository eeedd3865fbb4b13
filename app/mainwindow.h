/*
 * Declares the main window, which polls the terminal's connection and shows the result as a
 * status. checkConnection() runs a list command through processHelper, whose signals deliver the
 * output and then the exit code. The exit code handler picks the status, starts a setup pass if
 * needed and rearms the poll timer.
 */
#ifndef MAINWINDOW_H
#define MAINWINDOW_H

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

class PortProbe;

// A non-zero exit of the list command gives DeviceNotFound. Exit code 0 gives Connected only with
// a non-empty list and a running relay, otherwise SettingUp.
enum ConnectionStatus {
    SettingUp = 0,
    DeviceNotFound = 1,
    Connected = 2,
    DebuggingNotAllowed = 3,
    SeveralDevices = 4,
    RelayPortTaken = 5,
    RelayCannotStart = 6,
    AdbCannotStart = 7
};

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow();

private slots:
    void handleCommandOutput(QString output);
    void handleCommandError(QString error);
    void handleCommandExitCode(int exitCode, QProcess::ExitStatus exitStatus);
    void changeEvent(QEvent *event) override;
    void trayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void setTrayIconActions();
    void showTrayIcon();
    void runNextSetupCommand();
    void handleRelayProbe(bool listening);
    void handleDevicesListed(QString output);

private:
    friend class TestMainWindow;

    void setStatus(ConnectionStatus status);
    void checkConnection();
    void finishCheck();
    void handleListFailure();
    void runSetupCommands();
    void extractTools();
    void copyResourceFile(const QString &source, const QString &destination);

    Ui::MainWindow *ui;
    QTimer *pollTimer = nullptr;
    // Held by value, so it outlives the destructor's body; its signals are disconnected there
    // before ui is deleted.
    ProcessHelper processHelper;
    // Output with its line breaks removed, cleared before each check.
    QString lastOutput;
    // Stops recursion: a setup pass ends with a check, whose result could otherwise start another
    // pass.
    bool setupPassRunning = false;
    int setupStep = 0;
    // What became of our relay in the latest setup pass.
    enum class RelayState { Unknown, Starting, Listening, PortTaken, CannotStart };
    RelayState relayState = RelayState::Unknown;
    QElapsedTimer relayWait;
    PortProbe *relayProbe = nullptr;
    // Must be filled by setTrayIconActions() before showTrayIcon() hands it to the icon.
    QMenu *trayIconMenu = nullptr;
    QAction *minimizeAction = nullptr;
    QAction *restoreAction = nullptr;
    QAction *quitAction = nullptr;
    QSystemTrayIcon *trayIcon = nullptr;
};

#endif // MAINWINDOW_H
