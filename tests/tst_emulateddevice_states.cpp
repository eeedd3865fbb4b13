// The device's states as adb sees them: unplugged, replugged, hung, unauthorized, a ghost.

#include "tst_emulateddevice.h"

#include <QPointer>
#include <QScopeGuard>

void TestEmulatedDevice::unpluggedDeviceFailsAdbCommands()
{
    QCOMPARE(adb.run({ "reverse", "localabstract:gnirehtet", "tcp:31416" }).exitCode, 0);
    HostEcho host;
    QCOMPARE(adb.run({ "reverse", "localabstract:x", QString("tcp:%1").arg(host.port()) }).exitCode, 0);
    QPointer<ReverseConnection> open = device.openReverse("localabstract:x");
    QTRY_COMPARE_WITH_TIMEOUT(open->state(), ReverseConnection::Connected, 10000);

    device.unplug();
    QVERIFY(!device.isHostConnected());
    QCOMPARE(open->state(), ReverseConnection::Closed);
    // adb keeps a dropped TCP device as "offline" while it retries in the background.
    QTRY_COMPARE_WITH_TIMEOUT(adb.stateOf(device.serial()), QString("offline"), 10000);
    const RealAdb::Result list = adb.run({ "reverse", "--list" });
    QVERIFY2(list.exitCode != 0, list.out);
    QVERIFY2(list.err.contains("offline"), list.err);

    QVERIFY(device.plugIn());
    QCOMPARE(adb.run({ "disconnect", device.serial() }).exitCode, 0);
    QCOMPARE(connectDevice(), QString());
    // adbd forgets the reverse rules of a transport that went away.
    QCOMPARE(listedRules(), QStringList());
}

void TestEmulatedDevice::replugging_data()
{
    QTest::addColumn<bool>("adbConnectAgain");
    // "adb connect" alone answers "already connected" for an offline device and does
    // nothing; "adb disconnect" first makes it connect at once.
    QTest::newRow("adb disconnect and connect") << true;
    // Left alone, adb 29 retries a dropped TCP device about a second after the drop,
    // then every 10 s; after about a minute it drops the device from its list.
    QTest::newRow("adb reconnects by itself") << false;
}

void TestEmulatedDevice::replugging()
{
    QFETCH(bool, adbConnectAgain);

    QCOMPARE(adb.stateOf(device.serial()), QString("device"));
    const quint16 port = device.port();
    device.unplug();
    QTRY_COMPARE_WITH_TIMEOUT(adb.stateOf(device.serial()), QString("offline"), 10000);
    // Unplugged long enough for adb's first retry to fail.
    if (!adbConnectAgain)
        QTest::qWait(3000);
    QVERIFY(device.plugIn());
    QCOMPARE(device.port(), port);

    if (adbConnectAgain) {
        const RealAdb::Result connectOnly = adb.run({ "connect", device.serial() });
        QVERIFY2(connectOnly.out.contains("already connected"), connectOnly.out);
        QCOMPARE(adb.run({ "disconnect", device.serial() }).exitCode, 0);
        QCOMPARE(connectDevice(), QString());
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(device.isHostConnected(), 25000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(adb.stateOf(device.serial()), QString("device"), 10000);
    QCOMPARE(adb.run({ "reverse", "localabstract:gnirehtet", "tcp:31416" }).exitCode, 0);
    QCOMPARE(listedRules(), QStringList { "localabstract:gnirehtet tcp:31416" });
}

void TestEmulatedDevice::hungDeviceStaysListedAndAnswersNothing()
{
    const quint16 port = freeLoopbackPort();
    const QString spec = QString("tcp:%1").arg(port);
    device.setAnswering(false);
    auto answerAgain = qScopeGuard([this] { device.setAnswering(true); });

    // The client waits for ever; run() kills it by its pid when the time is up.
    QVERIFY(!adb.run({ "reverse", "--list" }, 3000).finished);
    QCOMPARE(adb.stateOf(device.serial()), QString("device"));
    // The server sets a forward on its own; only a connection through it hangs.
    QCOMPARE(adb.run({ "forward", spec, spec }).exitCode, 0);
    QCOMPARE(tcpRoundTrip(port, "lost", 1000), QByteArray());

    device.setAnswering(true);
    QCOMPARE(listedRules(), QStringList());
    QCOMPARE(adb.run({ "reverse", "localabstract:gnirehtet", "tcp:31416" }).exitCode, 0);
    QCOMPARE(listedRules(), QStringList { "localabstract:gnirehtet tcp:31416" });
    QCOMPARE(tcpRoundTrip(port, "again"), QByteArray("again"));
    // What was sent while hung never arrives, not even late.
    QCOMPARE(device.receivedOn(port), QByteArray("again"));
    QCOMPARE(adb.run({ "forward", "--remove", spec }).exitCode, 0);
}

void TestEmulatedDevice::unauthorizedUntilTheUserAllows()
{
    OwnAdb adb(home());
    EmulatedDevice terminal;
    terminal.setAuthorizationRequired(true);
    QVERIFY(terminal.plugIn());
    const QString serial = terminal.serial();

    const RealAdb::Result connect = adb.run({ "connect", serial });
    QCOMPARE(connect.exitCode, 0);
    QCOMPARE(connect.out, "failed to authenticate to " + serial.toUtf8() + "\n");
    QTRY_VERIFY_WITH_TIMEOUT(terminal.isAskingUser(), 10000);
    QVERIFY(!terminal.isHostConnected());
    QCOMPARE(adb.stateOf(serial), QString("unauthorized"));
    const RealAdb::Result list = adb.run({ "reverse", "--list" });
    QCOMPARE(list.exitCode, 1);
    QCOMPARE(list.err, kUnauthorized);
    // The server offered the key it made in the private home.
    QVERIFY(QFile::exists(home() + "/.android/adbkey"));

    terminal.allowDebugging();
    QVERIFY(terminal.isHostConnected());
    QTRY_COMPARE_WITH_TIMEOUT(adb.stateOf(serial), QString("device"), 10000);
    QCOMPARE(adb.run({ "reverse", "localabstract:gnirehtet", "tcp:31416" }).exitCode, 0);
    // The device's list, then a line break of adb's own.
    QCOMPARE(adb.run({ "reverse", "--list" }).out, QByteArray("(reverse) localabstract:gnirehtet tcp:31416\n\n"));

    // Allowed for good: a new connection is let in without asking.
    QCOMPARE(adb.run({ "disconnect", serial }).exitCode, 0);
    QCOMPARE(adb.run({ "connect", serial }).out, "connected to " + serial.toUtf8() + "\n");
    QCOMPARE(adb.stateOf(serial), QString("device"));
}

void TestEmulatedDevice::ghostEntryBesideAGoodDevice()
{
    OwnAdb adb(home());
    const RealAdb::Result none = adb.run({ "reverse", "--list" });
    QCOMPARE(none.exitCode, 1);
    QCOMPARE(none.err, QByteArray("error: no devices/emulators found\n"));

    EmulatedDevice ghost;
    ghost.setAnswering(false);
    EmulatedDevice good;
    QVERIFY(ghost.plugIn());
    QVERIFY(good.plugIn());
    // adb connect gives up waiting for the CNXN answer after about 10 s.
    const RealAdb::Result connectGhost = adb.run({ "connect", ghost.serial() });
    QCOMPARE(connectGhost.exitCode, 0);
    QCOMPARE(connectGhost.out, "failed to connect to " + ghost.serial().toUtf8() + "\n");
    QCOMPARE(adb.run({ "connect", good.serial() }).out, "connected to " + good.serial().toUtf8() + "\n");
    QVERIFY(good.isHostConnected());

    QStringList lines { ghost.serial() + "\toffline", good.serial() + "\tdevice" };
    lines.sort();
    QCOMPARE(QString::fromUtf8(adb.run({ "devices" }).out),
             "List of devices attached\n" + lines.join('\n') + "\n\n");
    // The entry stays: adb connect does not try again.
    QCOMPARE(adb.run({ "connect", ghost.serial() }).out, "already connected to " + ghost.serial().toUtf8() + "\n");

    // Without -s the offline entry counts: commands name no device.
    const RealAdb::Result list = adb.run({ "reverse", "--list" });
    QCOMPARE(list.exitCode, 1);
    QCOMPARE(list.err, QByteArray("error: more than one device/emulator\n"));
    const RealAdb::Result setRule = adb.run({ "reverse", "localabstract:gnirehtet", "tcp:31416" });
    QCOMPARE(setRule.exitCode, 1);
    QCOMPARE(setRule.err, QByteArray("adb: error: more than one device/emulator\n"));
    const RealAdb::Result offline = adb.run({ "-s", ghost.serial(), "reverse", "--list" });
    QCOMPARE(offline.exitCode, 1);
    QCOMPARE(offline.err, QByteArray("error: device offline\n"));

    // With -s the good device serves as if alone.
    const QStringList viaGood { "-s", good.serial() };
    QCOMPARE(adb.run(viaGood + QStringList { "reverse", "localabstract:gnirehtet", "tcp:31416" }).exitCode, 0);
    const RealAdb::Result rules = adb.run(viaGood + QStringList { "reverse", "--list" });
    QCOMPARE(rules.exitCode, 0);
    QCOMPARE(rules.out, QByteArray("(reverse) localabstract:gnirehtet tcp:31416\n\n"));
    const quint16 port = freeLoopbackPort();
    const QString spec = QString("tcp:%1").arg(port);
    const RealAdb::Result forward = adb.run(viaGood + QStringList { "forward", spec, spec });
    QCOMPARE(forward.exitCode, 0);
    // adb 29 prints the host port of every forward it sets.
    QCOMPARE(forward.out, QByteArray::number(port) + "\n");
    QCOMPARE(tcpRoundTrip(port, "through the good one"), QByteArray("through the good one"));

    // Gone from the list: -s names a device adb does not know.
    QCOMPARE(adb.run({ "disconnect", good.serial() }).exitCode, 0);
    const RealAdb::Result gone = adb.run(viaGood + QStringList { "reverse", "--list" });
    QCOMPARE(gone.exitCode, 1);
    QCOMPARE(gone.err, "error: device '" + good.serial().toUtf8() + "' not found\n");
}
