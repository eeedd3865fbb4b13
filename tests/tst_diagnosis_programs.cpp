// Other programs and users: port holders, a harmed adb, a second user, a leftover relay,
// NetworkManager saying that the PC has no internet.

#include "tst_diagnosis.h"
#include "emulateddevice.h"
#include "procinfo.h"
#include "productprocess.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTimer>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

// adb's server is a daemon that outlives the program: started in the folder the program
// was started from, it would keep that folder (a USB stick) busy.
void TestMainWindow::adbServerRunsInToolFolder()
{
    window.reset();
    adb->killServer();
    QTemporaryDir startFolder;
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(startFolder.path()));
    window = std::make_unique<Product>();
    QDir::setCurrent(previous);
    QTRY_VERIFY_WITH_TIMEOUT(window->supervisor.pollTimer->isActive(), 20000);

    const qint64 server = adb->serverPid();
    QVERIFY(server > 0);
    const QString serverFolder = QFileInfo(QString("/proc/%1/cwd").arg(server)).symLinkTarget();
    QCOMPARE(serverFolder, QFileInfo(temp->filePath("adb.exe")).canonicalPath());
}

// The adb server, the terminal and port 31416 belong to the whole machine: a copy of
// another user (fast user switching, a second remote desktop) waits and changes nothing,
// and takes over once the serving copy ends.
void TestMainWindow::secondUserWaitsItsTurn()
{
    if (::geteuid() != 0)
        QSKIP("running a second user needs root");
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    if (setpriv.isEmpty())
        QSKIP("setpriv (util-linux) not found");

    QCOMPARE(plugInTerminal(), QString());
    QVERIFY2(showsWithinOneCheck(connectedText), qPrintable(shownText()));

    // The other user's temporary folder and home, theirs alone.
    QTemporaryDir otherTemp(QStringLiteral("/tmp/ternil-other-user-XXXXXX"));
    QVERIFY(otherTemp.isValid());
    QCOMPARE(::chown(QFile::encodeName(otherTemp.path()).constData(), 65534, 65534), 0);
    QProcess other;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", otherTemp.path());
    environment.insert("HOME", otherTemp.path());
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.remove("XDG_RUNTIME_DIR");
    other.setProcessEnvironment(environment);
    other.setWorkingDirectory(otherTemp.path());
    other.start(setpriv, { "--reuid=65534", "--regid=65534", "--clear-groups", "--", STATUSPROBE_PATH });
    QVERIFY(other.waitForStarted());
    // It ends as «Выход» ends it, relay and all, however the test ends.
    const auto endOther = qScopeGuard([&other] {
        other.closeWriteChannel();
        other.waitForFinished(10000);
    });
    QString otherShows;
    const auto otherShown = [&] {
        while (other.canReadLine())
            otherShows = QString::fromUtf8(other.readLine()).trimmed();
        return otherShows;
    };
    QVERIFY2(waitUntil([&] { return otherShown() == servedElsewhereText; }, 20000), qPrintable(otherShows));

    // Ten seconds of the first copy's tunnel, untouched.
    int missing = 0;
    for (QElapsedTimer watched; !watched.isValid() || watched.elapsed() < 10000;) {
        if (!watched.isValid())
            watched.start();
        waitUntil([] { return false; }, 200);
        missing += ruleOnTerminal() != QStringLiteral("tcp:31416") || shownText() != connectedText;
    }
    QCOMPARE(missing, 0);
    QCOMPARE(otherShown(), servedElsewhereText);

    // The first copy ends: the other takes over and serves the terminal.
    window.reset();
    QVERIFY2(waitUntil([&] { return otherShown() == connectedText; }, 20000), qPrintable(otherShows));
    const QString fault = tunnelFaultOf(terminal);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));

    other.closeWriteChannel();
    QVERIFY(other.waitForFinished(10000));
    QCOMPARE(other.exitCode(), 0);
    QCOMPARE(ruleOnTerminal(), QString());
}

// Another program on the relay's port must never get the terminal's traffic.
void TestMainWindow::relayPortTakenByAnotherProgram()
{
    const auto relays = [this] {
        return procinfo::childrenRunning(QCoreApplication::applicationPid(), temp->filePath("gnirehtet.exe"));
    };

    // Held before the program ever starts its relay.
    QTcpServer stranger;
    QVERIFY2(stranger.listen(QHostAddress::LocalHost, 31416), "port 31416 is held by another program");
    QVERIFY(terminal.call([this] { return terminal.device->plugIn(); }));
    QCOMPARE(connectDevice(*adb, terminal), QString());
    QVERIFY2(showsWithinOneCheck(portTakenText), qPrintable(shownText()));
    QCOMPARE(ruleOnTerminal(), QString());
    QVERIFY(relays().isEmpty());

    // A rule left by some earlier run would lead to the stranger: it goes.
    const QString serial = terminal.call([this] { return terminal.device->serial(); });
    // Set by hand, the rule may be gone again before it can be looked at: the program's
    // checks take no connection attempt and follow at once.
    QCOMPARE(adb->run({ "-s", serial, "reverse", relaySocket, "tcp:31416" }).exitCode, 0);
    QVERIFY(withinOneCheck([&] { return ruleOnTerminal().isEmpty(); }));
    QCOMPARE(shownText(), portTakenText);

    stranger.close();
    QVERIFY2(showsWithinOneCheck(connectedText), qPrintable(shownText()));
    QString fault = tunnelFaultOf(terminal);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));

    // Our relay goes and a stranger takes its port at once: the rule goes with it.
    QCOMPARE(relays().size(), 1);
    QCOMPARE(::kill(pid_t(relays().first()), SIGKILL), 0);
    QVERIFY(waitUntil([&] {
        if (stranger.listen(QHostAddress::LocalHost, 31416))
            return true;
        // A check that comes between the kill and the listen starts our relay again: it goes too.
        for (const qint64 relay : relays())
            ::kill(pid_t(relay), SIGKILL);
        return false;
    }, 5000));
    QVERIFY2(showsWithinOneCheck(portTakenText), qPrintable(shownText()));
    QCOMPARE(ruleOnTerminal(), QString());
    QVERIFY(relays().isEmpty());

    stranger.close();
    QVERIFY2(showsWithinOneCheck(connectedText), qPrintable(shownText()));
    fault = tunnelFaultOf(terminal);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void TestMainWindow::adbThatCannotStart_data()
{
    QTest::addColumn<QString>("harm");

    QTest::newRow("missing") << "missing";
    QTest::newRow("writable by others") << "writable by others";
}

void TestMainWindow::adbThatCannotStart()
{
    QFETCH(QString, harm);

    QVERIFY(terminal.call([this] { return terminal.device->plugIn(); }));
    QCOMPARE(connectDevice(*adb, terminal), QString());
    QVERIFY2(showsWithinOneCheck(connectedText), qPrintable(shownText()));

    const QString adbPath = temp->filePath("adb.exe");
    const QByteArray adbFile = readFile(adbPath);
    if (harm == "missing")
        QVERIFY(QFile::remove(adbPath));
    else
        QCOMPARE(::chmod(QFile::encodeName(adbPath).constData(), 0707), 0);
    QTRY_COMPARE_WITH_TIMEOUT(shownText(), adbCannotStartText, 5000);

    // Restored, as an antivirus that lets the file go again would.
    if (harm == "missing") {
        QFile file(adbPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(adbFile), qint64(adbFile.size()));
        file.close();
    }
    QCOMPARE(::chmod(QFile::encodeName(adbPath).constData(), 0700), 0);
    QVERIFY2(showsWithinOneCheck(connectedText), qPrintable(shownText()));
}

// Other programs on the relay's port or on adb's server port, named by their file.
void TestMainWindow::portHolderNamed_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QStringList>("holder");  // portholder's mode and arguments, its port last
    QTest::addColumn<QString>("file");        // the holder's file, in a folder of its own
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logged");      // %1: the holder's whole path

    QTest::newRow("a stranger on 31416")
            << "relay" << QStringList { "silent" } << "squatter-xyz" << "Порт 31416 занят: squatter-xyz"
            << "Состояние: Порт 31416 занят другой программой — %1, PID ";
    QTest::newRow("a silent stranger on adb's port")
            << "adb" << QStringList { "silent" } << "squatter-xyz" << "Порт adb занят: squatter-xyz"
            << "Состояние: Порт adb занят другой программой — squatter-xyz";
    QTest::newRow("a stranger on adb's port that resets")
            << "adb" << QStringList { "reset" } << "squatter-xyz" << "Порт adb занят: squatter-xyz"
            << "Состояние: Порт adb занят другой программой — squatter-xyz";
    // It kills our server whenever it finds it, and ours kills it: the fight's state throughout.
    QTest::newRow("adb of another version")
            << "adb" << QStringList { "adb", "31" } << "adb" << "Мешает другой adb: PhoneSuite/adb"
            << "Состояние: Мешает adb другой программы — PhoneSuite/adb";
}

void TestMainWindow::portHolderNamed()
{
    QFETCH(QString, port);
    QFETCH(QStringList, holder);
    QFETCH(QString, file);
    QFETCH(QString, text);
    QFETCH(QString, logged);

    QVERIFY(QDir(temp->path()).mkpath("PhoneSuite"));
    const QString program = temp->filePath("PhoneSuite/" + file);
    QFile::remove(program);
    QVERIFY(QFile::copy(PORTHOLDER_PATH, program));
    QVERIFY(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));

    // Our server goes first, as if the other program had started before this one.
    adb->killServer();
    QProcess holderProcess;
    auto ending = qScopeGuard([&] {
        holderProcess.kill();
        holderProcess.waitForFinished();
    });
    holderProcess.start(program, holder << QString::number(port == "relay" ? 31416 : adb->serverPort()));
    QVERIFY(holderProcess.waitForReadyRead(5000));
    // The relay is started only for a device.
    if (port == "relay")
        QCOMPARE(plugInTerminal(), QString());
    // A silent holder costs each check the command's bound; the other adb's name may come
    // a moment after its state (it is caught between two kills).
    // A stranger on adb's port is named without a server start, which would wait for its bound.
    const bool stranger = port == "adb" && holder.first() != "adb";
    QVERIFY2(waitUntil([&] { return shownText() == text; }, stranger ? 6000 : 30000), qPrintable(shownText()));

    // No flicker: every text shown over some checks is this state's.
    QStringList seen;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this, [&] {
        if (seen.isEmpty() || seen.last() != shownText())
            seen << shownText();
    });
    sampler.start(10);
    QTest::qWait(4000);
    sampler.stop();
    QCOMPARE(seen, QStringList { text });
    // Support reads who it was in the log, with its path where the window has no room for it.
    const QString log = QString::fromUtf8(readFile(eventLog->filePath()));
    QVERIFY2(log.contains(logged.replace(QStringLiteral("%1"), program)), qPrintable(log));
}

// A relay of ours left running by an earlier copy holds 31416 with our own file: it is
// ended and replaced, and the tunnel stands within 5 s of the start.
void TestMainWindow::leftoverRelayReplaced()
{
    window.reset();
    qint64 leftover = 0;
    QVERIFY(QProcess::startDetached(temp->filePath("gnirehtet.exe"), { "relay" }, temp->path(), &leftover));
    auto ending = qScopeGuard([&] {
        if (procinfo::executableOf(leftover) == temp->filePath("gnirehtet.exe"))
            ::kill(pid_t(leftover), SIGKILL);
    });
    QVERIFY(waitUntil([] { return !isLoopbackPortFree(31416); }, 5000));
    QCOMPARE(plugInTerminal(), QString());

    QElapsedTimer sinceStart;
    sinceStart.start();
    window = std::make_unique<Product>();
    QString fault = "not connected";
    waitUntil([&] { return shownText() == connectedText && (fault = tunnelFaultOf(terminal)).isEmpty(); }, 10000);
    const qint64 elapsed = sinceStart.elapsed();
    QVERIFY2(fault.isEmpty(), qPrintable(fault + " / " + shownText()));
    qInfo("the tunnel stood %lld ms after the start", elapsed);
    QVERIFY2(elapsed <= 5000, qPrintable(QString::number(elapsed)));
    QVERIFY(procinfo::executableOf(leftover) != temp->filePath("gnirehtet.exe"));
    const QList<qint64> relays
            = procinfo::childrenRunning(QCoreApplication::applicationPid(), temp->filePath("gnirehtet.exe"));
    QCOMPARE(relays.size(), 1);
}

// Other Android software sets ANDROID_SERIAL for the whole user, and adb aims every
// command without "-s" at that device. The program's children never see it.
void TestMainWindow::staleAndroidSerialIsIgnored()
{
    window.reset();
    const ScopedVariable staleSerial("ANDROID_SERIAL", "emulator-5990");
    window = std::make_unique<Product>();
    QCOMPARE(plugInTerminal(), QString());
    // adb itself honours it: the test's own adb, which sees the variable, misses the terminal.
    const RealAdb::Result aimed = adb->run({ "reverse", "--list" });
    QVERIFY2(aimed.err.contains("'emulator-5990' not found"), aimed.err.constData());

    QVERIFY2(showsWithinOneCheck(connectedText), qPrintable(shownText()));
    const QString fault = tunnelFaultOf(terminal);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

// The tunnel stands and the terminal is in it, but the PC itself has no internet: the window
// says so while NetworkManager says so, each kind in its words, and once NetworkManager has
// left the bus it claims nothing again.
void TestMainWindow::pcWithoutInternet()
{
    if (!systemBus->failure().isEmpty())
        QSKIP(qPrintable(systemBus->failure()));
    QVERIFY(systemBus->startNetworkManager(4));
    QCOMPARE(plugInTerminal(), QString());
    QVERIFY2(showsWithinOneCheck(connectedText), qPrintable(shownText()));

    const struct {
        uint connectivity;
        QString text;
        QString picture;
    } steps[] = {
        { 1, pcOfflineText, ":/images/error.png" },
        { 4, connectedText, ":/images/success.png" },
        { 2, QStringLiteral("Войдите в сеть в браузере компьютера"), ":/images/error.png" },
        { 3, QStringLiteral("Компьютер в сети, но без интернета"), ":/images/error.png" },
        { 1, pcOfflineText, ":/images/error.png" },
    };
    for (const auto &step : steps) {
        QVERIFY(systemBus->setConnectivity(step.connectivity));
        QElapsedTimer told;
        told.start();
        QVERIFY2(showsWithinOneCheck(step.text), qPrintable(shownText() + " for " + QString::number(step.connectivity)));
        qInfo("Connectivity %u: «%s» after %lld ms", step.connectivity, qPrintable(step.text), told.elapsed());
        QCOMPARE(window->ui->icon_label->pixmap(Qt::ReturnByValue).toImage(), QPixmap(step.picture).toImage());
        // The terminal stays in the tunnel all along: only the PC's side changed.
        const QString fault = tunnelFaultOf(terminal);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
    }
    const QString log = QString::fromUtf8(readFile(eventLog->filePath()));
    QVERIFY2(log.contains("Интернет компьютера: нет, компьютер не в сети — NetworkManager: Connectivity 1\n"), qPrintable(log));
    QVERIFY2(log.contains("Состояние: Нет интернета на компьютере — NetworkManager: Connectivity 1\n"), qPrintable(log));
    QVERIFY2(log.contains("Интернет компьютера: есть — NetworkManager: Connectivity 4\n"), qPrintable(log));

    // Without NetworkManager the system tells nothing: as before there was a reader.
    systemBus->stopNetworkManager();
    QVERIFY2(showsWithinOneCheck(connectedText), qPrintable(shownText()));
}

void TestMainWindow::terminalGetsThePcsDns_data()
{
    QTest::addColumn<QStringList>("system");
    QTest::addColumn<QString>("sent");

    QTest::newRow("the PC's servers") << QStringList { "192.168.7.1", "127.0.0.53", "fd00::1", "10.20.30.40" }
                                      << "192.168.7.1,10.20.30.40";
    // A local resolver cannot be reached from the terminal: the app's own default stands.
    QTest::newRow("a local resolver only") << QStringList { "127.0.0.53" } << "";
}

// The terminal's DNS queries leave from the PC: its start names the servers that the PC's own
// NetworkManager gives, those the terminal can reach, and the log says which.
void TestMainWindow::terminalGetsThePcsDns()
{
    QFETCH(QStringList, system);
    QFETCH(QString, sent);
    if (!systemBus->failure().isEmpty())
        QSKIP(qPrintable(systemBus->failure()));
    QSignalSpy read(window->supervisor.pcInternet, &PcInternet::dnsServersRead);
    QVERIFY(systemBus->startNetworkManager(4, system));
    QVERIFY(waitUntil([&] { return !read.isEmpty() && read.last().first().toStringList() == system; }, 10000));
    terminal.call([this] { terminal.terminal->setEnabled(false); });
    const auto restore = qScopeGuard([this] { terminal.call([this] { terminal.terminal->setEnabled(true); }); });
    QCOMPARE(plugInTerminal(), QString());
    QVERIFY2(waitUntil([this] { return shownText() == connectedText; }, 20000), qPrintable(shownText()));
    QCOMPARE(terminal.call([this] { return terminal.device->tunnelAppDnsServers(); }), sent);
    const QString named = sent.isEmpty() ? QStringLiteral("DNS терминала по умолчанию")
                                         : QStringLiteral("DNS ") + QString(sent).replace(",", ", ");
    // The start's answer may come after the client it started.
    QString log;
    QVERIFY2(waitUntil([&] {
        log = QString::fromUtf8(readFile(eventLog->filePath()));
        return log.contains("Запуск клиента туннеля на терминале (am start, " + named + "): код 0");
    }, 10000), qPrintable(log));

    // The PC changes network with the terminal in: its client follows the new servers, once.
    QVERIFY(systemBus->setNameservers({ "10.9.8.7" }));
    QVERIFY2(waitUntil([this] { return terminal.call([this] { return terminal.device->tunnelAppDnsServers(); })
                                        == "10.9.8.7" && shownText() == connectedText; }, 10000),
             qPrintable(shownText()));
    log = QString::fromUtf8(readFile(eventLog->filePath()));
    QCOMPARE(log.count("DNS компьютера сменились"), 1);
}
