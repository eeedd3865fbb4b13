// The fixture, and adb's services through the device: its list, the reverse service,
// forwards and reverse connections.

#include "tst_emulateddevice.h"

#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QScopeGuard>

// Qt Test runs this once before the first test, and a failed check here skips every test. The
// server, the plugged-in device and the connection made here are shared by all the tests, so a
// test that changes the device's settings affects those after it unless it puts them back.
void TestEmulatedDevice::initTestCase()
{
    // 5037 is adb's default port. The test server must have another one, or the commands here, and
    // killServer() at the end, would reach the adb server that a developer has running on the same
    // machine.
    QVERIFY(adb.serverPort() != 0 && adb.serverPort() != 5037);
    // The home is set before connectDevice() runs the first adb command of the fixture.
    adb.setHome(home());
    QVERIFY(device.plugIn());
    // The helper returns its error as text, so comparing with an empty string makes a failure
    // print the reason.
    QCOMPARE(connectDevice(), QString());
}

void TestEmulatedDevice::cleanupTestCase()
{
    adb.killServer();
}

// Runs before each test and also before each data row, so every row of reverseService() starts
// with no rules and receivedOn() holds the bytes of one test only. Other device settings are not
// reset here; the tests that change them use scope guards.
void TestEmulatedDevice::init()
{
    device.removeAllReverseRules();
    device.clearReceived();
}

// Returns what went wrong, or an empty string.
QString TestEmulatedDevice::connectDevice()
{
    // The exit code alone is not enough, since adb releases differ in whether a failed connect
    // exits with 0. The text is checked too: "already connected to SERIAL" also contains the
    // wanted words, while "failed to connect to" does not.
    const RealAdb::Result connected = adb.run({ "connect", device.serial() });
    if (connected.exitCode != 0 || !connected.out.contains("connected to " + device.serial().toUtf8()))
        return "adb connect: " + QString::fromUtf8(connected.out + connected.err);
    // The adb client's answer and the device's own view of the connection are separate events, so
    // the device gets up to 10 seconds to see its host.
    if (!waitUntil([this] { return device.isHostConnected(); }, 10000))
        return "adb did not connect to the device";
    return QString();
}

// A new connection, on which the host learns the device's features again.
QString TestEmulatedDevice::reconnect()
{
    // The result of the command is ignored, because the wait below judges by what the device sees.
    // Without that wait, isHostConnected() could still be true for the old connection and
    // connectDevice() would return before the new one is up.
    adb.run({ "disconnect", device.serial() });
    if (!waitUntil([this] { return !device.isHostConnected(); }, 10000))
        return "adb did not let the device go";
    return connectDevice();
}

// The rules as "adb reverse --list" prints them, one "LOCAL REMOTE" per rule.
QStringList TestEmulatedDevice::listedRules()
{
    // No serial is given, which works as long as this server has a single device; with several,
    // adb would refuse the command.
    const RealAdb::Result list = adb.run({ "reverse", "--list" });
    if (list.exitCode != 0) {
        qWarning() << "adb reverse --list:" << list.exitCode << list.err;
        // The failures below come back as a one-item list that cannot equal an expected set of
        // rules. The caller's QCOMPARE then fails and prints the cause, as QCOMPARE itself cannot
        // be used in a function that returns a value.
        return { "<failed>" };
    }
    // adb prints the device's list and a line break of its own.
    if (!list.out.endsWith("\n"))
        return { "<unterminated: " + QString::fromUtf8(list.out) + ">" };
    QStringList rules;
    // chopped(1) takes off adb's own line break, and SkipEmptyParts drops the empty piece behind
    // the last rule's. "(reverse) tcp:5000 tcp:6000\n\n" thus gives one line, and a lone "\n"
    // gives an empty list.
    for (const QString &line : QString::fromUtf8(list.out.chopped(1)).split('\n', Qt::SkipEmptyParts)) {
        if (!line.startsWith("(reverse) "))
            return { "<unexpected: " + line + ">" };
        rules << line.mid(int(qstrlen("(reverse) ")));
    }
    return rules;
}

void TestEmulatedDevice::adbListsTheDevice()
{
    // "device" is adb's word for a transport that is online and authorised; the others, such as
    // "offline", would fail here.
    QCOMPARE(adb.stateOf(device.serial()), QString("device"));
    // Nothing is offered that the device would then fail to speak.
    const RealAdb::Result features = adb.run({ "-s", device.serial(), "features" });
    QCOMPARE(features.exitCode, 0);
    // The comparison is exact: a feature added to the device must be added here as well, and the
    // test needs shell_v2 switched on.
    QCOMPARE(features.out.trimmed(), QByteArray("shell_v2"));
}

void TestEmulatedDevice::reverseService_data()
{
    // The commands of a row run in order. The exit code and the error belong to the last one,
    // while the rules are what must be left after all of them.
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<int>("lastExitCode");
    QTest::addColumn<QString>("lastError");
    QTest::addColumn<QStringList>("rules");

    QTest::newRow("set")
            << QStringList { "reverse localabstract:gnirehtet tcp:31416" } << 0 << QString()
            << QStringList { "localabstract:gnirehtet tcp:31416" };
    QTest::newRow("list keeps the order of setting")
            << QStringList { "reverse tcp:5000 tcp:6000", "reverse localabstract:gnirehtet tcp:31416" }
            << 0 << QString()
            << QStringList { "tcp:5000 tcp:6000", "localabstract:gnirehtet tcp:31416" };
    // The third command changes the first rule's remote from tcp:1 to tcp:31416 but not its place:
    // it still comes before tcp:5000, although it was set later.
    QTest::newRow("setting again rebinds in place")
            << QStringList { "reverse localabstract:gnirehtet tcp:1", "reverse tcp:5000 tcp:6000",
                             "reverse localabstract:gnirehtet tcp:31416" }
            << 0 << QString()
            << QStringList { "localabstract:gnirehtet tcp:31416", "tcp:5000 tcp:6000" };
    QTest::newRow("no-rebind sets a new rule")
            << QStringList { "reverse --no-rebind localabstract:gnirehtet tcp:31416" } << 0 << QString()
            << QStringList { "localabstract:gnirehtet tcp:31416" };
    // The refusal must also leave the old rule alone, so the list still shows tcp:31416 and not
    // tcp:1.
    QTest::newRow("no-rebind refuses an existing one")
            << QStringList { "reverse localabstract:gnirehtet tcp:31416",
                             "reverse --no-rebind localabstract:gnirehtet tcp:1" }
            << 1 << QString("cannot rebind existing socket")
            << QStringList { "localabstract:gnirehtet tcp:31416" };
    QTest::newRow("remove one")
            << QStringList { "reverse localabstract:gnirehtet tcp:31416", "reverse tcp:5000 tcp:6000",
                             "reverse --remove localabstract:gnirehtet" }
            << 0 << QString() << QStringList { "tcp:5000 tcp:6000" };
    // A failed removal must not touch the other rules.
    QTest::newRow("remove an unknown one")
            << QStringList { "reverse tcp:5000 tcp:6000", "reverse --remove localabstract:gnirehtet" }
            << 1 << QString("listener 'localabstract:gnirehtet' not found")
            << QStringList { "tcp:5000 tcp:6000" };
    QTest::newRow("remove all")
            << QStringList { "reverse localabstract:gnirehtet tcp:31416", "reverse tcp:5000 tcp:6000",
                             "reverse --remove-all" }
            << 0 << QString() << QStringList {};
}

void TestEmulatedDevice::reverseService()
{
    QFETCH(QStringList, commands);
    QFETCH(int, lastExitCode);
    QFETCH(QString, lastError);
    QFETCH(QStringList, rules);

    RealAdb::Result result;
    // Each run overwrites the result, so only the last command is judged directly. An earlier one
    // that fails shows up in the rules compared below.
    for (const QString &command : commands)
        result = adb.run(command.split(' '));
    QCOMPARE(result.exitCode, lastExitCode);
    // The message need only be a part of stderr, so whatever adb prints around the device's words
    // does not matter. The second argument prints the whole of stderr on failure.
    QVERIFY2(result.err.contains(lastError.toUtf8()), result.err);
    // A device answers the setting commands with its status only: adb prints nothing.
    QCOMPARE(result.out, QByteArray());

    QCOMPARE(listedRules(), rules);
    // The device's own table is checked besides adb's listing, so that a fault in the listing
    // cannot hide one in the table. Each pair is joined to the "LOCAL REMOTE" form that
    // listedRules() returns.
    QStringList held;
    for (const auto &rule : device.reverseRules())
        held << rule.first + ' ' + rule.second;
    QCOMPARE(held, rules);
}

void TestEmulatedDevice::forwardCarriesBytesToTheDeviceEcho()
{
    // One number serves for both ends: adb listens on it on the host, and the device files the
    // bytes under it, which is why receivedOn() takes the same port.
    const quint16 port = freeLoopbackPort();
    const QString spec = QString("tcp:%1").arg(port);
    const RealAdb::Result forward = adb.run({ "forward", spec, spec });
    QCOMPARE(forward.exitCode, 0);

    // Larger than one message, so that the echo must wait for the host's OKAYs.
    const QByteArray payload = pattern(600 * 1024);
    QCOMPARE(tcpRoundTrip(port, payload), payload);
    // The echo alone would not tell where the bytes were turned around; this shows that they
    // reached the device.
    QCOMPARE(device.receivedOn(port), payload);
    // A second connection reaches the same echo.
    QCOMPARE(tcpRoundTrip(port, "again"), QByteArray("again"));
    // receivedOn() adds up the bytes of all connections to the port, in order, until
    // clearReceived() in init().
    QCOMPARE(device.receivedOn(port), payload + "again");

    // The forward lives in the adb server, and init() clears only reverse rules, so the test has
    // to remove it itself.
    QCOMPARE(adb.run({ "forward", "--remove", spec }).exitCode, 0);
}

void TestEmulatedDevice::reverseConnectionReachesTheHost()
{
    HostEcho host;
    QCOMPARE(adb.run({ "reverse", "localabstract:gnirehtet", QString("tcp:%1").arg(host.port()) }).exitCode, 0);

    const QByteArray payload = pattern(400 * 1024);
    // The prefix tells an answer of the host's echo from bytes that were merely sent back on the
    // way.
    const QByteArray expected = "echo:" + payload;
    // A QPointer turns null if the connection is deleted elsewhere, where a plain pointer would
    // dangle.
    QPointer<ReverseConnection> connection = device.openReverse("localabstract:gnirehtet");
    QVERIFY(connection);
    // openReverse() returns before the host has answered. The macro runs the event loop while it
    // waits, which lets the answer come in.
    QTRY_COMPARE_WITH_TIMEOUT(connection->state(), ReverseConnection::Connected, 10000);
    connection->write(payload);
    QByteArray answer;
    // The macro evaluates the expression again and again, and each time it appends what has
    // arrived since. It ends at 5 + 409600 = 409605 bytes or more; surplus bytes then fail the
    // comparison below.
    QTRY_VERIFY_WITH_TIMEOUT((answer += connection->readAll()).size() >= expected.size(), 20000);
    QCOMPARE(answer, expected);

    // Closing from the device ends the host's side of the connection too.
    QCOMPARE(host.server.findChildren<QTcpSocket *>().size(), 1);
    // The size check above must come first, as first() needs a list that is not empty. The socket
    // is found as a child of the server, and it must outlive its disconnection, because its state
    // is read after that.
    QTcpSocket *hostSide = host.server.findChildren<QTcpSocket *>().first();
    connection->close();
    QTRY_COMPARE_WITH_TIMEOUT(hostSide->state(), QAbstractSocket::UnconnectedState, 10000);

    // The harness helper does the same round trip in one call.
    QCOMPARE(reverseRoundTrip(device, "localabstract:gnirehtet", "hello"), QByteArray("echo:"));
}

void TestEmulatedDevice::reverseConnectionFailsCleanly()
{
    // No rule for the socket: nothing to connect to.
    QVERIFY(!device.openReverse("localabstract:gnirehtet"));

    // A rule whose host port has no listener: the host refuses the OPEN.
    const quint16 closedPort = freeLoopbackPort();
    // Setting the rule succeeds although nobody listens on the port: adb tries the host's end only
    // when a connection is opened.
    QCOMPARE(adb.run({ "reverse", "localabstract:gnirehtet", QString("tcp:%1").arg(closedPort) }).exitCode, 0);
    QPointer<ReverseConnection> connection = device.openReverse("localabstract:gnirehtet");
    // A missing rule gives null at once, as above. With a rule there is always an object first,
    // and the refusal arrives later as the state Closed.
    QVERIFY(connection);
    // The spy is attached before the event loop runs again, so a connected signal sent from there
    // would be counted.
    QSignalSpy connected(connection.data(), &ReverseConnection::connected);
    QTRY_COMPARE_WITH_TIMEOUT(connection->state(), ReverseConnection::Closed, 10000);
    QCOMPARE(connected.count(), 0);
    // Writing to a closed connection reports -1 instead of queueing bytes that could never leave.
    QCOMPARE(connection->write("x"), qint64(-1));
    // A QPointer does not own its object, so the test deletes the connection. Had it gone already,
    // the pointer would be null and the delete would do nothing.
    delete connection;

    // The transport survives a refused connection.
    QCOMPARE(adb.stateOf(device.serial()), QString("device"));
}

// This defines main() with a QCoreApplication: the sockets and timers get their event loop, and no
// display is needed.
QTEST_GUILESS_MAIN(TestEmulatedDevice)

void TestEmulatedDevice::shellService_data()
{
    // The columns v2, installed, oldRelease, mayStart and vpn set up the device before the command
    // runs; exitCode, out, err and switched are what must come of it.
    QTest::addColumn<bool>("v2");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<int>("switched");  // what reached the tunnel app: -1 nothing, 0 STOP, 1 START,
                                        // 2 nothing but the system's VPN dialog
    QTest::addColumn<bool>("oldRelease");  // 2.3 rather than 2.5.1
    QTest::addColumn<bool>("mayStart");    // the shell holds WRITE_SECURE_SETTINGS
    // QTest keeps its cells as meta-type values, so the enum has to be known to Qt's meta-type
    // system.
    QTest::addColumn<TerminalVpn>("vpn");

    const QString activity = QStringLiteral("am start -a com.genymobile.gnirehtet.%1 "
                                            "-n com.genymobile.gnirehtet/.GnirehtetActivity");
    // "am" prints this line before it knows the outcome, so refused starts carry it too. The
    // extras only show as "(has extras)", never with their values.
    const auto starting = [](const char *action, const char *extras = "") {
        return "Starting: Intent { act=com.genymobile.gnirehtet." + QByteArray(action)
             + " cmp=com.genymobile.gnirehtet/.GnirehtetActivity" + extras + " }\n";
    };
    const QByteArray noActivity = "Error type 3\nError: Activity class {com.genymobile.gnirehtet/"
                                  "com.genymobile.gnirehtet.GnirehtetActivity} does not exist.\n";
    const QByteArray denial = "Exception occurred while executing 'start':\njava.lang.SecurityException: Permission "
                              "Denial: starting Intent { act=com.genymobile.gnirehtet.START cmp=com.genymobile."
                              "gnirehtet/.GnirehtetActivity } from null (pid=4242, uid=2000) requires android."
                              "permission.WRITE_SECURE_SETTINGS\n\tat com.android.server.am.ActivityManagerService."
                              "startActivityAsUser(ActivityManagerService.java:5312)\n";
    const QString broadcast = QStringLiteral("am broadcast -a com.genymobile.gnirehtet.%1 "
                                             "-n com.genymobile.gnirehtet/.GnirehtetControlReceiver");
    const QByteArray broadcasting = "Broadcasting: Intent { act=com.genymobile.gnirehtet.%1 flg=0x400000 "
                                    "cmp=com.genymobile.gnirehtet/.GnirehtetControlReceiver }\n"
                                    "Broadcast completed: result=0\n";
    // replace() changes the array it is called on, hence the copy: the template keeps its %1 for
    // the next row.
    const auto answer = [&](const char *action) { return QByteArray(broadcasting).replace("%1", action); };
    const QByteArray apk = "package:/data/app/com.genymobile.gnirehtet-1/base.apk\n";
    const QByteArray notFound = "/system/bin/sh: ls: not found\n";
    const auto stock = TerminalVpn::Stock;
    const QString appops = QStringLiteral("appops %1 com.genymobile.gnirehtet ACTIVATE_VPN");
    const auto withheld = [](const char *verb) {
        return "\nException occurred while executing '" + QByteArray(verb) + "':\njava.lang.SecurityException: uid "
               "2000 does not have android.permission.MANAGE_APP_OPS_MODES.\n\tat android.app.ContextImpl.enforce("
               "ContextImpl.java:2138)\n\tat android.app.ContextImpl.enforcePermission(ContextImpl.java:2150)\n";
    };
    const QByteArray noUid = "Error: No UID for com.genymobile.gnirehtet in user 0\n";
    const QByteArray noAppops = "/system/bin/sh: appops: not found\n";

    // The raw stream mixes stderr into stdout, and adb cannot know the exit code.
    for (const bool v2 : { true, false }) {
        // The prefix keeps the row names unique. All v2 rows come before the raw ones, so
        // shellService() has to reconnect only where the mode changes.
        const char *mode = v2 ? "v2: " : "raw: ";
        // 2.5.1 takes the activity; the broadcast is "completed" all the same, and reaches nothing.
        QTest::addRow("%sstart", mode) << v2 << true << activity.arg("START") << 0 << starting("START") << QByteArray()
                                       << 1 << false << true << stock;
        QTest::addRow("%sstart with DNS", mode) << v2 << true << activity.arg("START") + " --esa dnsServers 10.0.0.2"
                                                << 0 << starting("START", " (has extras)") << QByteArray() << 1 << false
                                                << true << stock;
        QTest::addRow("%sstop", mode) << v2 << true << activity.arg("STOP") << 0 << starting("STOP") << QByteArray() << 0
                                      << false << true << stock;
        QTest::addRow("%sbroadcast to 2.5.1", mode) << v2 << true << broadcast.arg("START") << 0 << answer("START")
                                                    << QByteArray() << -1 << false << true << stock;
        // 2.3 has the receiver and no activity; "am" exits 0 all the same.
        QTest::addRow("%sbroadcast to 2.3", mode) << v2 << true << broadcast.arg("START") << 0 << answer("START")
                                                  << QByteArray() << 1 << true << true << stock;
        // "am start" exits with 0 even when the activity does not exist, so only the error text
        // tells. Under v2 it comes on stderr; in raw mode it follows the Starting line on stdout.
        QTest::addRow("%sactivity of 2.3", mode) << v2 << true << activity.arg("START") << 0
                                                 << (v2 ? starting("START") : starting("START") + noActivity)
                                                 << (v2 ? noActivity : QByteArray()) << -1 << true << true << stock;
        // Here the exit code does tell, 255 for the exception, but only v2 carries it: the raw row
        // sees 0 and must find the denial in the output.
        QTest::addRow("%sshell may not start it", mode) << v2 << true << activity.arg("START") << (v2 ? 255 : 0)
                                                        << (v2 ? starting("START") : starting("START") + denial)
                                                        << (v2 ? denial : QByteArray()) << -1 << false << false << stock;
        // The answer is the same as for 2.3, which lacks the activity. Telling the two apart takes
        // "pm path".
        QTest::addRow("%sstart, app missing", mode)
                << v2 << false << activity.arg("START") << 0 << (v2 ? starting("START") : starting("START") + noActivity)
                << (v2 ? noActivity : QByteArray()) << -1 << false << true << stock;
        QTest::addRow("%spackage there", mode) << v2 << true << "pm path com.genymobile.gnirehtet" << 0 << apk
                                               << QByteArray() << -1 << false << true << stock;
        // pm prints nothing for a missing package and exits with 1. In raw mode the exit code is
        // lost, and the empty output is the only sign.
        QTest::addRow("%spackage missing", mode)
                << v2 << false << "pm path com.genymobile.gnirehtet" << (v2 ? 1 : 0) << QByteArray() << QByteArray() << -1 << false << true << stock;
        QTest::addRow("%sanother package", mode)
                << v2 << true << "pm path com.example.other" << (v2 ? 1 : 0) << QByteArray() << QByteArray() << -1 << false << true << stock;
        // The relay's own runner reads the release's versionCode so.
        for (const bool old : { false, true }) {
            // "old" goes into the expected text and into the oldRelease column alike, so the
            // device has to report the release it was set to: versionCode 6 for 2.3, 9 for 2.5.1.
            QTest::addRow("%sdumpsys of %s", mode, old ? "2.3" : "2.5.1")
                    << v2 << true << "dumpsys package com.genymobile.gnirehtet" << 0
                    << QByteArray("Packages:\n  Package [com.genymobile.gnirehtet] (4f6c2a1):\n    userId=10123\n"
                                  "    versionCode=") + (old ? "6" : "9") + " minSdk=21 targetSdk=30\n    versionName="
                                  + (old ? "2.3" : "2.5.1") + "\n"
                    << QByteArray() << -1 << old << true << stock;
        }
        // The VPN consent, as AppOpsService keeps it: a start without it raises the system's
        // dialog, another app's always-on VPN takes it silently.
        QTest::addRow("%sconsent given", mode) << v2 << true << appops.arg("get") << 0 << QByteArray("ACTIVATE_VPN: allow\n")
                                               << QByteArray() << -1 << false << true << stock;
        // With no entry for the op, the default mode is printed instead of an ACTIVATE_VPN line.
        // This differs from the next row, where "ignore" was set explicitly.
        QTest::addRow("%sconsent never given", mode)
                << v2 << true << appops.arg("get") << 0 << QByteArray("No operations.\nDefault mode: ignore\n")
                << QByteArray() << -1 << false << true << TerminalVpn::NeverGiven;
        QTest::addRow("%sconsent set to ignore", mode) << v2 << true << appops.arg("get") << 0
                                                       << QByteArray("ACTIVATE_VPN: ignore\n") << QByteArray() << -1
                                                       << false << true << TerminalVpn::Ignored;
        // The row starts from NeverGiven, so that the command has something to change. Success is
        // silent.
        QTest::addRow("%sconsent given from the shell", mode) << v2 << true << appops.arg("set") + " allow" << 0
                                                              << QByteArray() << QByteArray() << -1 << false << true
                                                              << TerminalVpn::NeverGiven;
        for (const char *verb : { "get", "set" }) {
            // QLatin1String makes this a comparison of the text; two plain char pointers would be
            // compared by address.
            const QString command = appops.arg(verb) + (verb == QLatin1String("set") ? " allow" : "");
            QTest::addRow("%sapp-ops right withheld, %s", mode, verb)
                    << v2 << true << command << (v2 ? 255 : 0) << (v2 ? QByteArray() : withheld(verb))
                    << (v2 ? withheld(verb) : QByteArray()) << -1 << false << true << TerminalVpn::NoRight;
        }
        QTest::addRow("%sconsent of a missing app", mode) << v2 << false << appops.arg("get") << (v2 ? 255 : 0)
                                                          << (v2 ? QByteArray() : noUid) << (v2 ? noUid : QByteArray())
                                                          << -1 << false << true << stock;
        // 127 is the shell's exit code for a command that it cannot find.
        QTest::addRow("%sno appops command", mode) << v2 << true << appops.arg("get") << (v2 ? 127 : 0)
                                                   << (v2 ? QByteArray() : noAppops) << (v2 ? noAppops : QByteArray())
                                                   << -1 << false << true << TerminalVpn::NoAppOps;
        // The output equals that of a start that succeeds; only the dialog, 2 in the switched
        // column, shows the difference.
        QTest::addRow("%sstart, consent never given", mode) << v2 << true << activity.arg("START") << 0
                                                            << starting("START") << QByteArray() << 2 << false << true
                                                            << TerminalVpn::NeverGiven;
        QTest::addRow("%sbroadcast to 2.3, consent never given", mode)
                << v2 << true << broadcast.arg("START") << 0 << answer("START") << QByteArray() << 2 << true << true
                << TerminalVpn::NeverGiven;
        // The consent is given in this state, see setTerminalVpn(), and still neither the app nor
        // a dialog is reached.
        QTest::addRow("%sstart beside another always-on VPN", mode)
                << v2 << true << activity.arg("START") << 0 << starting("START") << QByteArray() << -1 << false << true
                << TerminalVpn::AlwaysOnOther;
        // A setting that was never written reads as "null". Beside another always-on VPN, lockdown
        // reads "0" instead, so a reader must take both for off.
        const QString setting = QStringLiteral("settings get secure always_on_vpn_%1");
        QTest::addRow("%sno always-on VPN", mode) << v2 << true << setting.arg("app") << 0 << QByteArray("null\n")
                                                  << QByteArray() << -1 << false << true << stock;
        QTest::addRow("%sno lockdown ever", mode) << v2 << true << setting.arg("lockdown") << 0 << QByteArray("null\n")
                                                  << QByteArray() << -1 << false << true << stock;
        QTest::addRow("%salways-on VPN", mode) << v2 << true << setting.arg("app") << 0 << QByteArray("com.example.vpn\n")
                                               << QByteArray() << -1 << false << true << TerminalVpn::AlwaysOnOther;
        QTest::addRow("%salways-on VPN, no lockdown", mode) << v2 << true << setting.arg("lockdown") << 0
                                                            << QByteArray("0\n") << QByteArray() << -1 << false << true
                                                            << TerminalVpn::AlwaysOnOther;
        QTest::addRow("%slockdown", mode) << v2 << true << setting.arg("lockdown") << 0 << QByteArray("1\n")
                                          << QByteArray() << -1 << false << true << TerminalVpn::Lockdown;
        // The error names only the first word of the command, "ls", and not its argument.
        QTest::addRow("%sunknown command", mode) << v2 << true << "ls /sdcard" << (v2 ? 127 : 0)
                                                 << (v2 ? QByteArray() : notFound) << (v2 ? notFound : QByteArray()) << -1 << false << true << stock;
    }
}

// "adb shell" through the device's shell service, as adb 29 speaks it with and without
// shell_v2: the terminal's tunnel app is started and stopped as its release takes it, and
// found by pm.
void TestEmulatedDevice::shellService()
{
    QFETCH(bool, v2);
    QFETCH(bool, installed);
    QFETCH(QString, command);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QFETCH(int, switched);
    QFETCH(bool, oldRelease);
    QFETCH(bool, mayStart);
    QFETCH(TerminalVpn, vpn);

    // adb is asked rather than the device, since it is adb's view, learnt when it connected, that
    // decides how "adb shell" talks. If the view does not fit the row, the device is switched and
    // connected anew.
    const QString features = QString::fromUtf8(adb.run({ "-s", device.serial(), "features" }).out.trimmed());
    if (features.contains("shell_v2") != v2) {
        device.setShellV2(v2);
        QCOMPARE(reconnect(), QString());
    }
    device.setTunnelAppInstalled(installed);
    device.setTunnelAppRelease(oldRelease ? EmulatedDevice::AppRelease::V2_3 : EmulatedDevice::AppRelease::V2_5_1);
    device.setShellMayStartApp(mayStart);
    setTerminalVpn(vpn);
    // A failed QCOMPARE returns from the function at once, so the defaults are restored by a
    // guard. Cancelling closes the dialog that a row with switched 2 leaves open. The shell_v2
    // setting stays as it is, and the next row checks it for itself.
    const auto restore = qScopeGuard([this] {
        device.setTunnelAppInstalled(true);
        device.setTunnelAppRelease(EmulatedDevice::AppRelease::V2_5_1);
        device.setShellMayStartApp(true);
        device.tapConsentCancel();
        setTerminalVpn(TerminalVpn::Stock);
    });
    device.clearShellCommands();
    // The spy starts after the set-up, so it records only what the command causes.
    QSignalSpy app(&device, &EmulatedDevice::tunnelAppSwitched);

    // adb joins its arguments with spaces again, so the device receives the command as the row has
    // it, which is compared below. This holds for commands with single spaces and no quoting.
    const RealAdb::Result result = adb.run(QStringList { "-s", device.serial(), "shell" } + command.split(' '));
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(result.out, out);
    QCOMPARE(result.err, err);
    QCOMPARE(device.shellCommands(), QStringList { command });
    // The condition is never true, so this is a plain wait of 50 ms. It gives an unwanted signal
    // time to arrive; otherwise the count of 0 could be checked too early.
    waitUntil([] { return false; }, 50);
    // 0 and 1 expect exactly one signal, -1 and 2 none. The signal's argument is then true for
    // START and false for STOP.
    QCOMPARE(app.size(), switched == 0 || switched == 1 ? 1 : 0);
    if (!app.isEmpty())
        QCOMPARE(app.first().first().toBool(), bool(switched));
    QCOMPARE(device.consentDialogShown(), switched == 2);
}

// Every value writes all the settings, so nothing of the previous state remains and the calls may
// come in any order of values.
void TestEmulatedDevice::setTerminalVpn(TerminalVpn vpn)
{
    using Mode = EmulatedDevice::VpnOpMode;
    // Only NeverGiven and Ignored lack the consent. NoRight, NoAppOps, AlwaysOnOther and Lockdown
    // have it, so that what those rows show comes from their own cause.
    device.setVpnConsent(vpn == TerminalVpn::NeverGiven ? Mode::Unset : vpn == TerminalVpn::Ignored ? Mode::Ignore
                                                                                                    : Mode::Allow);
    device.setShellMayManageAppOps(vpn != TerminalVpn::NoRight);
    device.setAppOpsCommand(vpn != TerminalVpn::NoAppOps);
    // Lockdown is an always-on VPN of the other app with the second argument true; AlwaysOnOther
    // passes the same app with false.
    device.setAlwaysOnVpn(vpn == TerminalVpn::AlwaysOnOther || vpn == TerminalVpn::Lockdown ? "com.example.vpn" : "",
                          vpn == TerminalVpn::Lockdown);
}

// A hung shell takes the command in and never answers; the client waits until it is killed,
// and the device answers other requests meanwhile.
void TestEmulatedDevice::hungShellAnswersNothing()
{
    device.setShellHung(true);
    const auto restore = qScopeGuard([this] { device.setShellHung(false); });
    device.clearShellCommands();
    // The command can end only by the time limit of 1500 ms, so this test always takes at least
    // that long.
    const RealAdb::Result result = adb.run({ "-s", device.serial(), "shell", "pm", "path", "com.genymobile.gnirehtet" },
                                           1500);
    QVERIFY(!result.finished);
    // The command did arrive; the silence is that of the shell and not of a lost connection.
    QCOMPARE(device.shellCommands(), QStringList { "pm path com.genymobile.gnirehtet" });
    // The hung shell must not block the transport: another service on the same connection still
    // answers.
    QCOMPARE(adb.run({ "-s", device.serial(), "reverse", "--list" }).exitCode, 0);
}

namespace {

// Both lists lack the serial; the tests put "-s SERIAL" in front.
const QStringList startCommand = { "shell", "am", "start", "-a", "com.genymobile.gnirehtet.START",
                                   "-n", "com.genymobile.gnirehtet/.GnirehtetActivity" };
const QStringList consentCommand = { "shell", "appops", "get", "com.genymobile.gnirehtet", "ACTIVATE_VPN" };

// "ACTIVATE_VPN: MODE" with the times that "appops get" tells, in TimeUtils.formatDuration's form.
bool opLineMatches(const QByteArray &answer, const QString &pattern)
{
    // The times differ from run to run, so only their form is checked: "+15ms" and "+1s250ms"
    // match, while "+2s" does not, as the milliseconds are always told.
    const QString duration = QStringLiteral("\\+(\\d+[dhms])*\\d+ms");
    // The rest of the pattern goes into the expression unescaped, so callers must not pass regex
    // characters that they mean literally. The anchor at the start and the line's end rule out
    // further fields such as an extra time.
    return QRegularExpression("^ACTIVATE_VPN: " + QString(pattern).replace("DURATION", duration) + "\n$")
            .match(QString::fromUtf8(answer)).hasMatch();
}

} // namespace

// A start without the consent raises the system's dialog, and nothing reaches the app until the
// user taps OK; the op is listed as refused from that start on. Given from the shell instead,
// the next start reaches the app with nothing on the screen.
void TestEmulatedDevice::startWithoutConsentWaitsForTheTap()
{
    using Mode = EmulatedDevice::VpnOpMode;
    device.setVpnConsent(Mode::Unset);
    // Cancelling first closes a dialog that a failed check may have left open; then the consent
    // goes back to the state that other tests start from.
    const auto restore = qScopeGuard([this] {
        device.tapConsentCancel();
        device.setVpnConsent(Mode::Allow);
    });
    const QStringList serial = { "-s", device.serial() };
    // The spy watches from before the first start, so the count of 1 after the tap also shows that
    // the refused start itself sent nothing.
    QSignalSpy app(&device, &EmulatedDevice::tunnelAppSwitched);

    QVERIFY(adb.run(serial + startCommand).out.startsWith("Starting: Intent {"));
    QVERIFY(device.consentDialogShown());
    const QByteArray refused = adb.run(serial + consentCommand).out;
    QVERIFY2(opLineMatches(refused, "ignore; rejectTime=DURATION ago"), refused.constData());
    QVERIFY(device.tapConsentOk());
    QVERIFY(waitUntil([&] { return !app.isEmpty(); }, 5000));
    QCOMPARE(app.size(), 1);
    QCOMPARE(app.first().first().toBool(), true);
    QVERIFY(!device.consentDialogShown());
    // The tap changes the mode, but the earlier refusal stays on record, and no time of use is
    // listed yet.
    const QByteArray tapped = adb.run(serial + consentCommand).out;
    QVERIFY2(opLineMatches(tapped, "allow; rejectTime=DURATION ago"), tapped.constData());

    // Unset also drops the recorded times: the last answer below has no rejectTime left from the
    // first start. The spy is cleared so that the next wait cannot be satisfied by the old signal.
    device.setVpnConsent(Mode::Unset);
    app.clear();
    const RealAdb::Result given = adb.run(serial + QStringList { "shell", "appops", "set", "com.genymobile.gnirehtet",
                                                                 "ACTIVATE_VPN", "allow" });
    QCOMPARE(given.exitCode, 0);
    QCOMPARE(given.out + given.err, QByteArray());
    QVERIFY(adb.run(serial + startCommand).out.startsWith("Starting: Intent {"));
    QVERIFY(waitUntil([&] { return !app.isEmpty(); }, 5000));
    QVERIFY(!device.consentDialogShown());
    // This start was let through, so the op now tells when it was used.
    const QByteArray used = adb.run(serial + consentCommand).out;
    QVERIFY2(opLineMatches(used, "allow; time=DURATION ago"), used.constData());

    // Set back to its default mode with no times, the op is dropped, as AppOpsService does.
    device.setVpnConsent(Mode::Allow);
    // The line before gives the consent anew without times; with a time on record the entry would
    // not be at its default and would still be listed.
    adb.run(serial + QStringList { "shell", "appops", "set", "com.genymobile.gnirehtet", "ACTIVATE_VPN", "ignore" });
    QCOMPARE(adb.run(serial + consentCommand).out, QByteArray("No operations.\nDefault mode: ignore\n"));
}

// Another app's always-on VPN: Android refuses our start silently, asks nothing and notes
// nothing; once the user switches it off, the next start reaches the app.
void TestEmulatedDevice::anotherAlwaysOnVpnRefusesStartsSilently()
{
    // With the consent given, the other app's VPN is the only thing that can stop the start.
    device.setVpnConsent(EmulatedDevice::VpnOpMode::Allow);
    device.setAlwaysOnVpn("com.example.vpn", true);
    const auto restore = qScopeGuard([this] { device.setAlwaysOnVpn(QString(), false); });
    const QStringList serial = { "-s", device.serial() };
    QSignalSpy app(&device, &EmulatedDevice::tunnelAppSwitched);

    QVERIFY(adb.run(serial + startCommand).out.startsWith("Starting: Intent {"));
    QVERIFY(!device.consentDialogShown());
    // The exact text has no time and no rejectTime, so the refused start left no trace in the op.
    // The "Starting" line above gives no hint of the refusal either.
    QCOMPARE(adb.run(serial + consentCommand).out, QByteArray("ACTIVATE_VPN: allow\n"));
    device.setAlwaysOnVpn(QString(), false);
    QVERIFY(adb.run(serial + startCommand).out.startsWith("Starting: Intent {"));
    // Signals come in order: the one of the refused start would be first.
    QVERIFY(waitUntil([&] { return !app.isEmpty(); }, 5000));
    // Two starts and one signal: the refused one was dropped and not kept for later.
    QCOMPARE(app.size(), 1);
    QVERIFY(!device.consentDialogShown());
}
