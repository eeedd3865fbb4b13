#ifndef TST_DIAGNOSIS_H
#define TST_DIAGNOSIS_H

// What keeps the terminal off, told apart end to end: the product's classes with the
// real adb and the relay (deployed from the bundle: the real relay unless the build asks
// for the stand-in), against emulated devices that wait for their user, stand
// beside a ghost entry, or find the relay's port taken.
//
// Needs the product's fixed ports 31416 and 54345-54347 (CTest lock "product-ports").
//
// One test program over three files: tst_diagnosis.cpp (the fixture and the devices: waiting
// for their user, ghosts, two at once, rules), tst_diagnosis_programs.cpp (other programs
// and users: port holders, a harmed adb, a second user, a leftover relay, and NetworkManager
// saying that the PC has no internet) and tst_diagnosis_otheradb.cpp (another program's adb
// server of another version on adb's port). The system bus is a private one throughout, with
// no NetworkManager on it unless a test starts the stand-in.

#include "adbharness.h"
#include "devicethread.h"
#include "system/eventlog.h"
#include "product.h"
#include "privatesystembus.h"
#include "testsupport.h"
#include "ui_mainwindow.h"

#include <QTemporaryDir>

#include <functional>
#include <memory>

class OtherAdb;

inline const QString notFoundText = QStringLiteral("Устройство не найдено");
inline const QString connectedText = QStringLiteral("Интернет подключен");
inline const QString notAllowedText = QStringLiteral("Разрешите отладку по USB на экране терминала");
inline const QString severalText = QStringLiteral("Несколько устройств: оставьте только терминал");
// In these tests the stranger on the relay's port is the test itself.
inline const QString portTakenText = QStringLiteral("Порт 31416 занят: tst_diagnosis");
inline const QString adbCannotStartText = QStringLiteral("Не удаётся запустить adb.exe");
inline const QString servedElsewhereText = QStringLiteral("Терминал обслуживает другой пользователь");
inline const QString pcOfflineText = QStringLiteral("Нет интернета на компьютере");
inline const QString relaySocket = QStringLiteral("localabstract:gnirehtet");
// Another program's rule on the terminal (a developer tool's), which is none of ours.
inline const QString foreignSocket = QStringLiteral("tcp:8081");

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void terminalWaitingForItsUser();
    void ghostBesideTheTerminal();
    void terminalWaitingBesideAGhost();
    void foreignRuleIsNoTunnel();
    void ourRuleGoesAtExit_data();
    void ourRuleGoesAtExit();
    void adbServerRunsInToolFolder();
    void secondUserWaitsItsTurn();
    void twoReadyDevices();
    void relayPortTakenByAnotherProgram();
    void adbThatCannotStart_data();
    void adbThatCannotStart();
    void portHolderNamed_data();
    void portHolderNamed();
    void leftoverRelayReplaced();
    void staleAndroidSerialIsIgnored();
    void pcWithoutInternet();
    void terminalGetsThePcsDns_data();
    void terminalGetsThePcsDns();
    void otherAdbServes();
    void otherAdbGoesAway();
    void otherAdbCannotServe_data();
    void otherAdbCannotServe();
    void otherAdbAnswersLate_data();
    void otherAdbAnswersLate();

private:
    QString shownText() const { return window->ui->text_label->text(); }
    bool withinOneCheck(const std::function<bool()> &done);
    bool showsWithinOneCheck(const QString &text);
    // server: the adb server that holds the terminal, when it is not ours.
    QString tunnelFaultOf(DeviceThread &device, const RealAdb *server = nullptr);
    QString connectAsking(DeviceThread &device);
    QString ruleOnTerminal();
    QString plugInTerminal();
    QString startBesideOtherAdb(OtherAdb &other, RealAdb &behind, int version);
    void endBesideOtherAdb(RealAdb &behind);

    std::unique_ptr<TempLocation> temp;
    std::unique_ptr<RealAdb> adb;
    std::unique_ptr<QTemporaryDir> logFolder;
    std::unique_ptr<EventLog> eventLog;
    std::unique_ptr<Product> window;
    DeviceThread terminal;
    std::unique_ptr<ScopedVariable> serverPort;
    std::unique_ptr<ScopedVariable> home;
    std::unique_ptr<PrivateSystemBus> systemBus;
};

#endif // TST_DIAGNOSIS_H
