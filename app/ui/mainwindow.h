#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include "cycle/supervisor.h"

#include <QMainWindow>
#include <QSystemTrayIcon>

QT_BEGIN_NAMESPACE
class QAction;
class QMenu;
namespace Ui { class MainWindow; }
QT_END_NAMESPACE

class Announcer;
class EventLog;

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // eventLog: where the events go for support; none writes nothing.
    explicit MainWindow(EventLog *eventLog = nullptr, QWidget *parent = nullptr);
    ~MainWindow();

    // Shows the supervisor's states and hands its events to the log and the tray.
    void watch(Supervisor *supervisor);

public slots:
    void showState(const ShownState &state);

signals:
    // Once, when the window is first on screen: what is slow to start follows it.
    void firstPainted();

private slots:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void trayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void setTrayIconActions();
    void showTrayIcon();

private:
    friend class TestMainWindow;

    Ui::MainWindow *ui;
    ConnectionStatus shownStatus = SettingUp;
    QMenu *trayIconMenu = nullptr;
    QAction *minimizeAction = nullptr;
    QAction *restoreAction = nullptr;
    QAction *quitAction = nullptr;
    QSystemTrayIcon *trayIcon = nullptr;
    // Tells the log, and the tray when nobody may be looking.
    Announcer *announcer = nullptr;
    bool painted = false;
};

#endif // MAINWINDOW_H
