// Another program's adb server of another version on adb's port: served through that
// program's own client, never killed; ours takes over once it has gone.

#include "tst_diagnosis.h"
#include "emulateddevice.h"
#include "otheradb.h"
#include "productprocess.h"
#include "stallprobe.h"

#include <QScopeGuard>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString otherAdbFightText = QStringLiteral("Мешает другой adb: PhoneSuite/adb");
// The stand-in's client says it is this version; ours is 41.
const int otherVersion = 40;

} // namespace

// The other program's server holds adb's port, with the terminal attached to it (through the
// real server behind it), before the window is made again.
QString TestMainWindow::startBesideOtherAdb(OtherAdb &other, RealAdb &behind, int version)
{
    window.reset();
    adb->killServer();
    behind.setHome(temp->filePath("home"));
    if (!terminal.call([this] { return terminal.device->plugIn(); }))
        return "cannot plug in";
    if (const QString fault = connectDevice(behind, terminal); !fault.isEmpty())
        return fault;
    if (!other.start(version, adb->serverPort(), behind.serverPort(), QStringLiteral(BUNDLED_ADB)))
        return "the other adb did not start";
    return QString();
}

// The window first: its adb runs through the other program's client would start the server
// behind it again.
void TestMainWindow::endBesideOtherAdb(RealAdb &behind)
{
    window.reset();
    behind.killServer();
}

void TestMainWindow::otherAdbServes()
{
    OtherAdb other(PORTHOLDER_PATH, temp->filePath("PhoneSuite"));
    RealAdb behind(freeLoopbackPort());
    const auto ending = qScopeGuard([&] { endBesideOtherAdb(behind); });
    QCOMPARE(startBesideOtherAdb(other, behind, otherVersion), QString());
    window = std::make_unique<Product>(eventLog.get());

    QVERIFY2(waitUntil([&] { return shownText() == connectedText; }, 30000), qPrintable(shownText()));
    QString fault = tunnelFaultOf(terminal, &behind);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QCOMPARE(window->supervisor.processHelper.adbProgram(), other.path());
    // Connected for a while, through every kind of command: the other server is never killed.
    QTest::qWait(4000);
    QCOMPARE(shownText(), connectedText);
    QCOMPARE(other.kills(), 0);
    fault = tunnelFaultOf(terminal, &behind);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));

    const QString log = QString::fromUtf8(readFile(eventLog->filePath()));
    QVERIFY2(log.contains(QStringLiteral("adb: команды выполняет %1 (Android Debug Bridge version 1.0.%2)")
                                  .arg(other.path()).arg(otherVersion)), qPrintable(log));
    // Our rule goes at exit through the same client.
    window.reset();
    QCOMPARE(ruleOnTerminal(), QString());
    QCOMPARE(other.kills(), 0);
}

// The other program ends, its server with it: ours takes over the port and the terminal.
void TestMainWindow::otherAdbGoesAway()
{
    OtherAdb other(PORTHOLDER_PATH, temp->filePath("PhoneSuite"));
    RealAdb behind(freeLoopbackPort());
    const auto ending = qScopeGuard([&] { endBesideOtherAdb(behind); });
    QCOMPARE(startBesideOtherAdb(other, behind, otherVersion), QString());
    window = std::make_unique<Product>(eventLog.get());
    QVERIFY2(waitUntil([&] { return shownText() == connectedText; }, 30000), qPrintable(shownText()));

    other.stop();
    QVERIFY(withinOneCheck([&] { return window->supervisor.processHelper.adbProgram() == temp->filePath("adb.exe"); }));
    behind.killServer();
    // Our server knows no device yet. A USB terminal comes to whichever server runs; the
    // emulated one is connected to ours.
    terminal.call([this] { terminal.device->unplug(); });
    QVERIFY2(waitUntil([&] { return shownText() == notFoundText; }, 30000), qPrintable(shownText()));
    QCOMPARE(plugInTerminal(), QString());
    QVERIFY2(waitUntil([&] { return shownText() == connectedText; }, 30000), qPrintable(shownText()));
    const QString fault = tunnelFaultOf(terminal);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    const QString log = QString::fromUtf8(readFile(eventLog->filePath()));
    QVERIFY2(log.contains(QStringLiteral("adb: команды выполняет %1 (Android Debug Bridge version 1.0.41)")
                                  .arg(temp->filePath("adb.exe"))), qPrintable(log));
}

void TestMainWindow::otherAdbCannotServe_data()
{
    QTest::addColumn<QString>("harm");
    QTest::addColumn<QString>("why");   // the log's reason

    QTest::newRow("not a program") << "not a program" << "не запускается";
    QTest::newRow("too old for reverse") << "too old" << "слишком старый, не знает adb reverse (версия 1.0.35)";
    QTest::newRow("another user's file") << "another user's" << "файл другого пользователя";
    QTest::newRow("writable by others") << "writable by others" << "файл могут изменить другие пользователи";
    // Its version failed once and is to be asked again, when the file is opened to others:
    // the checks go on and decide without it.
    QTest::newRow("opened to others after a failed version")
            << "writable later" << "файл могут изменить другие пользователи";
}

// Its client cannot serve: the fight is named as before, and the log says why.
void TestMainWindow::otherAdbCannotServe()
{
    QFETCH(QString, harm);
    QFETCH(QString, why);
    if (harm == "another user's" && ::geteuid() != 0)
        QSKIP("giving a file to another user needs root");

    OtherAdb other(PORTHOLDER_PATH, temp->filePath("PhoneSuite"));
    RealAdb behind(freeLoopbackPort());
    const auto ending = qScopeGuard([&] { endBesideOtherAdb(behind); });
    QCOMPARE(startBesideOtherAdb(other, behind, harm == "too old" ? 35 : otherVersion), QString());
    if (harm == "not a program") {
        // Its server runs from the file that was there; the one now in its place does not start.
        QVERIFY(QFile::remove(other.path()));
        QFile file(other.path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a program\n");
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }
    const QByteArray path = QFile::encodeName(other.path());
    if (harm == "another user's")
        QCOMPARE(::chown(path.constData(), 65534, 65534), 0);
    if (harm == "writable by others")
        QCOMPARE(::chmod(path.constData(), 0707), 0);
    if (harm == "writable later")
        other.setVersionAnswer(0, 1);
    window = std::make_unique<Product>(eventLog.get());
    if (harm == "writable later") {
        QVERIFY(waitUntil([&] { return readFile(eventLog->filePath()).contains("не отвечает на adb version"); }, 20000));
        QCOMPARE(::chmod(path.constData(), 0707), 0);
    }

    const bool named = waitUntil([&] { return shownText() == otherAdbFightText; }, 30000);
    const QString log = QString::fromUtf8(readFile(eventLog->filePath()));
    if (!named)
        qWarning().noquote() << log;
    QVERIFY2(named, qPrintable(shownText()));
    QCOMPARE(window->supervisor.processHelper.adbProgram(), temp->filePath("adb.exe"));
    QVERIFY2(log.contains(QStringLiteral("adb другой программы не может обслуживать: %1 — %2").arg(other.path(), why)),
             qPrintable(log));

    // Nothing else is broken: once it has gone, ours serves the terminal.
    other.stop();
    behind.killServer();
    terminal.call([this] { terminal.device->unplug(); });
    QVERIFY(waitUntil([&] { return !isLoopbackPortFree(adb->serverPort()) && adb->serverPid() > 0; }, 20000));
    QCOMPARE(plugInTerminal(), QString());
    QVERIFY2(waitUntil([&] { return shownText() == connectedText; }, 30000), qPrintable(shownText()));
}

void TestMainWindow::otherAdbAnswersLate_data()
{
    QTest::addColumn<int>("slowMs");
    QTest::addColumn<int>("failures");

    QTest::newRow("its version takes 3 s") << 3000 << 0;
    QTest::newRow("its version fails once") << 0 << 1;
}

// Its client's version comes late, or only when asked again (a scanner holding the file): the
// check waits for it while the window answers, and the other program's server is never killed.
void TestMainWindow::otherAdbAnswersLate()
{
    QFETCH(int, slowMs);
    QFETCH(int, failures);

    OtherAdb other(PORTHOLDER_PATH, temp->filePath("PhoneSuite"));
    RealAdb behind(freeLoopbackPort());
    const auto ending = qScopeGuard([&] { endBesideOtherAdb(behind); });
    QCOMPARE(startBesideOtherAdb(other, behind, otherVersion), QString());
    other.setVersionAnswer(slowMs, failures);
    window = std::make_unique<Product>(eventLog.get());
    const StallProbe stall(20);

    QVERIFY2(waitUntil([&] { return shownText() == connectedText; }, 30000), qPrintable(shownText()));
    QCOMPARE(window->supervisor.processHelper.adbProgram(), other.path());
    QCOMPARE(other.kills(), 0);
    QVERIFY2(stall.longestMs() < 200, qPrintable(QString("the event loop stood still for %1 ms").arg(stall.longestMs())));
}
