#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include "process/processhelper.h"

#include <QMainWindow>
#include <QSystemTrayIcon>

QT_BEGIN_NAMESPACE
class QAction;
class QMenu;
class QTimer;
namespace Ui { class MainWindow; }
QT_END_NAMESPACE

enum ConnectionStatus {
    SettingUp = 0,
    DeviceNotFound = 1,
    Connected = 2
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

private:
    friend class TestMainWindow;

    void setStatus(ConnectionStatus status);
    void checkConnection();
    void runSetupCommands();
    void extractTools();
    void copyResourceFile(const QString &source, const QString &destination);

    Ui::MainWindow *ui;
    QTimer *pollTimer = nullptr;
    ProcessHelper processHelper;
    QString lastOutput;
    bool setupPassRunning = false;
    QMenu *trayIconMenu = nullptr;
    QAction *minimizeAction = nullptr;
    QAction *restoreAction = nullptr;
    QAction *quitAction = nullptr;
    QSystemTrayIcon *trayIcon = nullptr;
};

#endif // MAINWINDOW_H
