// The fixture, and the devices: waiting for their user, ghosts, two at once, rules.

#include "tst_diagnosis.h"
#include "emulateddevice.h"
#include "productprocess.h"

#include <QLabel>
#include <QSignalSpy>

void TestMainWindow::initTestCase()
{
    qRegisterMetaType<QProcess::ExitStatus>();
    const QString taken = productPortsTaken();
    QVERIFY2(taken.isEmpty(), qPrintable(taken));
    temp = std::make_unique<TempLocation>();
    adb = std::make_unique<RealAdb>(freeLoopbackPort());
    // The product's adb children inherit both: a private server with its own keys.
    adb->setHome(temp->filePath("home"));
    serverPort = std::make_unique<ScopedVariable>("ANDROID_ADB_SERVER_PORT", QByteArray::number(adb->serverPort()));
    home = std::make_unique<ScopedVariable>("HOME", QFile::encodeName(temp->filePath("home")));
    // Before the first window: Qt keeps the program's first system bus.
    systemBus = std::make_unique<PrivateSystemBus>(QStringLiteral(NETWORKMANAGER_PATH));
}

void TestMainWindow::init()
{
    logFolder = std::make_unique<QTemporaryDir>();
    eventLog = std::make_unique<EventLog>(logFolder->path());
    window = std::make_unique<Product>(eventLog.get());
    QTRY_VERIFY_WITH_TIMEOUT(window->supervisor.pollTimer->isActive(), 20000);
}

void TestMainWindow::cleanup()
{
    window.reset();
    systemBus->stopNetworkManager();
    eventLog.reset();
    terminal.call([this] {
        terminal.device->unplug();
        terminal.device->setAuthorizationRequired(false);
        terminal.device->setAnswering(true);
    });
    // Every test starts with a server that knows no device.
    adb->killServer();
}

void TestMainWindow::cleanupTestCase()
{
    window.reset();
    if (adb)
        adb->killServer();
    home.reset();
    serverPort.reset();
    systemBus.reset();
}

// Waits for done() while the window runs at most one more check. A check may take
// three lists (the list, one naming the device, a setup pass's re-check); the one
// running when the cause came counts too.
bool TestMainWindow::withinOneCheck(const std::function<bool()> &done)
{
    QSignalSpy checks(&window->supervisor.processHelper, &ProcessHelper::commandExitCode);
    waitUntil([&] { return done() || checks.count() >= 4; }, 60000);
    return done();
}

bool TestMainWindow::showsWithinOneCheck(const QString &text)
{
    return withinOneCheck([&] { return shownText() == text; });
}

QString TestMainWindow::tunnelFaultOf(DeviceThread &device, const RealAdb *server)
{
    // The forwards follow the state on screen; the device's thread then blocks this one.
    if (!waitUntil([&] { return (server ? *server : *adb).listsOurForwards(); }, 10000))
        return "the forwards were not set";
    return device.call([&] { return tunnelFault(*device.device); });
}

// Plugs the device in and has adb connect to it; an unauthorized one stays asking.
QString TestMainWindow::connectAsking(DeviceThread &device)
{
    if (!device.call([&] { return device.device->plugIn(); }))
        return "cannot plug in";
    const QString serial = device.call([&] { return device.device->serial(); });
    adb->run({ "connect", serial });
    if (!waitUntil([&] { return device.call([&] { return device.device->isAskingUser(); }); }, 20000))
        return "the device did not ask its user";
    return QString();
}

QString TestMainWindow::ruleOnTerminal()
{
    return terminal.call([this] { return terminal.device->reverseRemote(relaySocket); });
}

QString TestMainWindow::plugInTerminal()
{
    if (!terminal.call([this] { return terminal.device->plugIn(); }))
        return "cannot plug in";
    return connectDevice(*adb, terminal);
}

void TestMainWindow::terminalWaitingForItsUser()
{
    terminal.call([this] { terminal.device->setAuthorizationRequired(true); });
    QCOMPARE(connectAsking(terminal), QString());
    QVERIFY2(showsWithinOneCheck(notAllowedText), qPrintable(shownText()));
    QCOMPARE(window->ui->icon_label->pixmap(Qt::ReturnByValue).toImage(), QPixmap(":/images/connect.png").toImage());

    // The user taps "allow" on the terminal.
    terminal.call([this] { terminal.device->allowDebugging(); });
    QVERIFY2(showsWithinOneCheck(connectedText), qPrintable(shownText()));
    const QString fault = tunnelFaultOf(terminal);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

// An entry that adb lists as offline (a ghost emulator) makes plain commands fail with
// "more than one device/emulator"; the terminal beside it is reached by name.
void TestMainWindow::ghostBesideTheTerminal()
{
    DeviceThread ghost;
    ghost.call([&] { ghost.device->setAnswering(false); });
    QVERIFY(ghost.call([&] { return ghost.device->plugIn(); }));
    const QString ghostSerial = ghost.call([&] { return ghost.device->serial(); });
    adb->run({ "connect", ghostSerial });   // waits about 10 s for the ghost's answer
    QCOMPARE(adb->stateOf(ghostSerial), QStringLiteral("offline"));

    QVERIFY(terminal.call([this] { return terminal.device->plugIn(); }));
    QCOMPARE(connectDevice(*adb, terminal), QString());
    QVERIFY2(showsWithinOneCheck(connectedText), qPrintable(shownText()));
    const QString terminalSerial = terminal.call([this] { return terminal.device->serial(); });
    QCOMPARE(window->supervisor.processHelper.serial(), terminalSerial);
    const QString fault = tunnelFaultOf(terminal);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));

    // The terminal goes; only the ghost is left, which is no device to use.
    adb->run({ "disconnect", terminalSerial });
    terminal.call([this] { terminal.device->unplug(); });
    QVERIFY2(showsWithinOneCheck(notFoundText), qPrintable(shownText()));
    // The failed list shows the state; the device list that follows it in the same check lets the name go.
    QTRY_COMPARE_WITH_TIMEOUT(window->supervisor.processHelper.serial(), QString(), 5000);

    // And comes back.
    QVERIFY(terminal.call([this] { return terminal.device->plugIn(); }));
    QCOMPARE(connectDevice(*adb, terminal), QString());
    QVERIFY2(showsWithinOneCheck(connectedText), qPrintable(shownText()));
    QCOMPARE(window->supervisor.processHelper.serial(), terminalSerial);
    adb->run({ "disconnect", ghostSerial });
}

// Beside a ghost adb answers "more than one device/emulator" even when the only other
// entry is a terminal that waits for its user; the user is asked all the same.
void TestMainWindow::terminalWaitingBesideAGhost()
{
    DeviceThread ghost;
    ghost.call([&] { ghost.device->setAnswering(false); });
    QVERIFY(ghost.call([&] { return ghost.device->plugIn(); }));
    const QString ghostSerial = ghost.call([&] { return ghost.device->serial(); });
    adb->run({ "connect", ghostSerial });
    QCOMPARE(adb->stateOf(ghostSerial), QStringLiteral("offline"));

    terminal.call([this] { terminal.device->setAuthorizationRequired(true); });
    QCOMPARE(connectAsking(terminal), QString());
    QVERIFY2(showsWithinOneCheck(notAllowedText), qPrintable(shownText()));

    terminal.call([this] { terminal.device->allowDebugging(); });
    QVERIFY2(showsWithinOneCheck(connectedText), qPrintable(shownText()));
    adb->run({ "disconnect", ghostSerial });
}

// Another program's rule beside ours is left alone, and is no tunnel of ours when ours
// is taken away (as that program's "adb reverse --remove" may do).
void TestMainWindow::foreignRuleIsNoTunnel()
{
    QCOMPARE(plugInTerminal(), QString());
    QVERIFY2(showsWithinOneCheck(connectedText), qPrintable(shownText()));
    const QString serial = terminal.call([this] { return terminal.device->serial(); });
    QCOMPARE(adb->run({ "-s", serial, "reverse", foreignSocket, foreignSocket }).exitCode, 0);
    QCOMPARE(adb->run({ "-s", serial, "reverse", "--remove", relaySocket }).exitCode, 0);

    QVERIFY(withinOneCheck([&] { return ruleOnTerminal() == QStringLiteral("tcp:31416"); }));
    QCOMPARE(terminal.call([this] { return terminal.device->reverseRemote(foreignSocket); }), foreignSocket);
    QVERIFY2(showsWithinOneCheck(connectedText), qPrintable(shownText()));
    const QString fault = tunnelFaultOf(terminal);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void TestMainWindow::ourRuleGoesAtExit_data()
{
    QTest::addColumn<bool>("hung");

    QTest::newRow("answering terminal") << false;
    QTest::newRow("hung terminal") << true;
}

// Left behind, our rule would lead the terminal to whatever listens on 31416 next. The
// forwards and other programs' rules stay; a hung adb holds the exit up briefly only.
void TestMainWindow::ourRuleGoesAtExit()
{
    QFETCH(bool, hung);

    QCOMPARE(plugInTerminal(), QString());
    QVERIFY2(showsWithinOneCheck(connectedText), qPrintable(shownText()));
    QVERIFY(waitUntil([this] { return adb->listsOurForwards(); }, 10000));
    const QString serial = terminal.call([this] { return terminal.device->serial(); });
    QCOMPARE(adb->run({ "-s", serial, "reverse", foreignSocket, foreignSocket }).exitCode, 0);
    if (hung)
        terminal.call([this] { terminal.device->setAnswering(false); });

    QElapsedTimer exit;
    exit.start();
    window.reset();
    qInfo("exit took %lld ms", exit.elapsed());
    // The removal's bound is 1 s; every child then ends at once. A command's own bound is 5 s.
    QVERIFY2(exit.elapsed() < 2000, "the exit waited for the hung adb");
    if (hung) {
        // The removal was asked for, and the terminal never got to it: our rule stands.
        const QStringList asked = terminal.call([this] { return terminal.device->unansweredRequests(); });
        QVERIFY2(asked.contains("reverse:killforward:" + relaySocket), qPrintable(asked.join(", ")));
        terminal.call([this] { terminal.device->setAnswering(true); });
        QCOMPARE(ruleOnTerminal(), QStringLiteral("tcp:31416"));
        return;
    }
    QCOMPARE(ruleOnTerminal(), QString());
    QCOMPARE(terminal.call([this] { return terminal.device->reverseRemote(foreignSocket); }), foreignSocket);
    const QByteArray forwards = adb->run({ "forward", "--list" }).out;
    for (const char *port : { "tcp:54345", "tcp:54346", "tcp:54347" })
        QVERIFY2(forwards.contains(QByteArray(port) + ' ' + port), forwards.constData());
}

// Forwards bind the PC's ports to one device, so two ready ones are never tunnelled.
void TestMainWindow::twoReadyDevices()
{
    DeviceThread second;
    QVERIFY(second.call([&] { return second.device->plugIn(); }));
    QCOMPARE(connectDevice(*adb, second), QString());
    QVERIFY(terminal.call([this] { return terminal.device->plugIn(); }));
    QCOMPARE(connectDevice(*adb, terminal), QString());
    QVERIFY2(showsWithinOneCheck(severalText), qPrintable(shownText()));
    QVERIFY(terminal.call([this] { return terminal.device->reverseRules().isEmpty(); }));
    QVERIFY(second.call([&] { return second.device->reverseRules().isEmpty(); }));

    // The user unplugs the one that is not the terminal.
    adb->run({ "disconnect", second.call([&] { return second.device->serial(); }) });
    second.call([&] { second.device->unplug(); });
    QVERIFY2(showsWithinOneCheck(connectedText), qPrintable(shownText()));
    const QString fault = tunnelFaultOf(terminal);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

QTEST_MAIN(TestMainWindow)
