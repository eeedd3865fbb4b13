#ifndef TST_SUPERVISOR_H
#define TST_SUPERVISOR_H

// The main window's connection supervisor, driven through the stand-in adb and relay
// that deployment writes into a private TMPDIR. One test program over several files:
// tst_supervisor.cpp (a check's outcome, start-up, the state shown), _triggers (what
// starts a check), _relay (the relay and the forwards).

#include "product.h"
#include "testsupport.h"
#include "ui_mainwindow.h"

#include <QTcpServer>
#include <QTcpSocket>

Q_DECLARE_METATYPE(ConnectionStatus)

inline const QString serverLine = QStringLiteral("start-server");
inline const QString listLine = QStringLiteral("reverse --list");
inline const QString relayLine = QStringLiteral("relay");
inline const QString reverseLine = QStringLiteral("reverse localabstract:gnirehtet tcp:31416");
inline const QString removeLine = QStringLiteral("reverse --remove localabstract:gnirehtet");
inline const QString forwardLines[] = { QStringLiteral("forward tcp:54345 tcp:54345"),
                                        QStringLiteral("forward tcp:54346 tcp:54346"),
                                        QStringLiteral("forward tcp:54347 tcp:54347") };
// The terminal's tunnel client started, right after the rule was set with the terminal out.
// Before the first start of a plug-in: the app's VPN consent read.
inline const QString consentReadLine = QStringLiteral("shell appops get com.genymobile.gnirehtet ACTIVATE_VPN");
inline const QString clientStartLine = QStringLiteral("shell am start -a com.genymobile.gnirehtet.START "
                                                      "-n com.genymobile.gnirehtet/.GnirehtetActivity");

// What a user sees in each state: its text and the bundle's picture.
inline const QHash<ConnectionStatus, QPair<QString, QString>> shownFor {
    { SettingUp, { QStringLiteral("Настройка устройства..."), "connect.png" } },
    { DeviceNotFound, { QStringLiteral("Устройство не найдено"), "error.png" } },
    { Connected, { QStringLiteral("Интернет подключен"), "success.png" } },
    { DebuggingNotAllowed, { QStringLiteral("Разрешите отладку по USB на экране терминала"), "connect.png" } },
    { SeveralDevices, { QStringLiteral("Несколько устройств: оставьте только терминал"), "error.png" } },
    // The holder in these tests is the test itself.
    { RelayPortTaken, { QStringLiteral("Порт 31416 занят: tst_supervisor"), "error.png" } },
    { RelayCannotStart, { QStringLiteral("Не удаётся запустить gnirehtet"), "error.png" } },
    { AdbCannotStart, { QStringLiteral("Не удаётся запустить adb.exe"), "error.png" } },
    { ServedElsewhere, { QStringLiteral("Терминал обслуживает другой пользователь"), "error.png" } },
    { AdbPortTaken, { QStringLiteral("Порт adb занят другой программой"), "error.png" } },
    { AdbServerFight, { QStringLiteral("Мешает adb другой программы"), "error.png" } },
    { TerminalNotConnected, { QStringLiteral("Терминал не подключился к интернету"), "error.png" } },
    { TerminalAppMissing, { QStringLiteral("На терминале нет программы для интернета"), "error.png" } },
    { PcOffline, { QStringLiteral("Нет интернета на компьютере"), "error.png" } },
    { ClaimTakenByStranger, { QStringLiteral("Обслуживанию терминала мешает чужая программа"), "error.png" } },
    { ClaimUnavailable, { QStringLiteral("Не удаётся начать обслуживание терминала"), "error.png" } },
    { TerminalConsentNeeded, { QStringLiteral("Нажмите «ОК» в запросе VPN на экране терминала"), "connect.png" } },
    { TerminalOtherVpn, { QStringLiteral("Отключите на терминале постоянную VPN другой программы"), "error.png" } },
    { TerminalOtherVpnLockdown, { QStringLiteral("Терминал пускает в интернет только через другую VPN"), "error.png" } },
};

// A relay that listens on its port and takes the terminal in, as the real one does once it runs.
inline const QString listeningRelay = QStringLiteral("relay = relay:31416 hang\n");

// The fakeadb actions of a list that shows the relay's rule, as adb prints it.
inline const QString ruleOutput = QStringLiteral("out:\"(reverse) localabstract:gnirehtet tcp:31416\\r\\n\" exit:0");
inline const QString ruleText = QStringLiteral("(reverse) localabstract:gnirehtet tcp:31416");

QString escaped(QString text);
QStringList setupPass(bool startsRelay, bool relayListens = true);

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void checkOutcome_data();
    void checkOutcome();
    void forwardsFollowTheState();
    void unknownStatusKeepsLabels();
    void statusTextsFitTheRow();
    void pollTimerCountsFromLastStart();
    void missingAdbKeepsPolling();
    void serverStartedOnceBeforeListAndTracker();
    void trackerReportStartsCheck_data();
    void trackerReportStartsCheck();
    void trackerRestartsAtMostOnceASecond();
    void relayOutcome_data();
    void relayOutcome();
    void startUp_data();
    void startUp();
    void claimNotHad_data();
    void claimNotHad();
    void terminalComingAndGoingStartsCheck();
    void plugInsFromTheTrackerOnly();
    void forwardPutBack_data();
    void forwardPutBack();
    void ruleRemovalAtExitLogged_data();
    void ruleRemovalAtExitLogged();

private:
    static QString shownText(const Product &window) { return window.ui->text_label->text(); }
    static QString shownPicture(const Product &window);
    static void verifyShows(const Product &window, ConnectionStatus status);
    static void verifyCommands(const TempLocation &temp, const QStringList &expected);
    static void waitForCheck(const Product &window);
    static void runCheck(Product &window);
    // No check runs, nor starts by itself, until the test's own: the poll is stopped.
    static void quiesce(Product &window);
    static void connectTerminal(const Product &window, QTcpSocket &terminal);

    // adb's server listens on each port it forwards, the stand-in adb does not: the test
    // holds the ports in its place, so that the window finds no forward to put back.
    QTcpServer forwardListeners[3];
};

#endif // TST_SUPERVISOR_H
