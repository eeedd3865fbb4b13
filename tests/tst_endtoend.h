#ifndef TST_ENDTOEND_H
#define TST_ENDTOEND_H

// The product's own classes with the real adb and the relay (deployed from the bundle, as
// the product does: the real relay unless the build asks for the stand-in),
// against an emulated device, through a life of plugging, unplugging and things killed
// from outside. The tunnel is proven by a datagram from the terminal's client to the PC
// and back (tunnelFault). The scenarios run
// in order on one window, each starting where the one before left off.
//
// Needs the product's fixed ports 31416 and 54345-54347 (CTest lock "product-ports").
//
// One test program over three files: tst_endtoend.cpp (the fixture, plugging and what is
// ended from outside), tst_endtoend_events.cpp (what starts a check without the poll,
// and a device that hangs) and tst_endtoend_client.cpp (the terminal's tunnel client
// started from the PC).

#include "adbharness.h"
#include "devicethread.h"
#include "emulateddevice.h"
#include "system/eventlog.h"
#include "product.h"
#include "testsupport.h"
#include "ui_mainwindow.h"

#include <functional>
#include <memory>

inline const QString notFoundText = QStringLiteral("Устройство не найдено");
inline const QString connectedText = QStringLiteral("Интернет подключен");
inline const QString settingUpText = QStringLiteral("Настройка устройства...");
inline const QString noTerminalText = QStringLiteral("Терминал не подключился к интернету");
inline const QString consentText = QStringLiteral("Нажмите «ОК» в запросе VPN на экране терминала");
inline const QString noAppText = QStringLiteral("На терминале нет программы для интернета");
inline const QString startRefusedText = QStringLiteral("Включите «Отладка по USB (настройки безопасности)»");
inline const QString relaySocket = QStringLiteral("localabstract:gnirehtet");
inline const QString relayRemote = QStringLiteral("tcp:31416");
inline const quint16 forwardPorts[] = { 54345, 54346, 54347 };

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void coldStartWithDeviceAttached();
    void withoutDeviceKeepsChecking();
    void attachedDeviceGetsTheTunnel();
    void unpluggedAndPluggedAgain();
    void nobodyLookingIsToldOfLossAndReturn();
    void relayKilledFromOutsideIsRestarted();
    void adbServerKilledFromOutsideIsReplaced();
    void ruleRemovedOnTheDeviceIsSetAgain();
    void forwardRemovedIsSetAgain_data();
    void forwardRemovedIsSetAgain();
    void plugAndUnplugSeenWithoutThePoll();
    void trackerComesBack_data();
    void trackerComesBack();
    void terminalOutOfTheTunnel();
    void clientStoppedAtPlugInIsStarted();
    void clientStoppedWithTheCableInIsStarted();
    void clientInTheTunnelIsLeftAlone();
    void consentGivenFromThePc();
    void consentTapAskedFor();
    void otherAlwaysOnVpnNamed();
    void oldReleaseStartedByBroadcast();
    void refusedStartIsNamed();
    void runningClientRestartedAtReplug();
    void hungShellNeverHoldsTheChecks();
    // Last of the client's: the app stays known missing until the next plug-in.
    void missingAppIsNamed();
    void hungDeviceLeavesTheWindowAnswering();
    void quitDuringHangEndsAtOnce();

private:
    QString shownText() const { return window->ui->text_label->text(); }
    QString ruleOnDevice();
    QList<qint64> relayPids() const;
    qint64 trackerPid() const;
    bool withinTwoChecks(const std::function<bool()> &done);
    bool tunnelIsUp();
    void verifyTunnel();
    void replug();
    // The program ended and started again, which then knows nothing of the terminal.
    void startAfresh();
    QStringList messagesLogged() const;
    QStringList logged(const QString &start) const;
    void setClient(bool on);
    QStringList shellCommands();
    QStringList clientCalls();
    void setRelease(EmulatedDevice::AppRelease release);

    std::unique_ptr<TempLocation> temp;
    std::unique_ptr<EventLog> eventLog;
    std::unique_ptr<RealAdb> adb;
    std::unique_ptr<Product> window;
    DeviceThread device;
    std::unique_ptr<ScopedVariable> serverPort;
};

#endif // TST_ENDTOEND_H
