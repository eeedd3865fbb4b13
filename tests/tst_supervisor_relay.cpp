// The relay judged by whether it listens, and the forwards put back.

#include "tst_supervisor.h"
#include "cycle/clientstarter.h"
#include "system/eventlog.h"
#include "process/adboutput.h"
#include "process/relaylauncher.h"

#include <QDir>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTimer>

void TestMainWindow::relayOutcome_data()
{
    QTest::addColumn<QString>("relay");   // what stands at gnirehtet.exe, or what holds its port
    QTest::addColumn<QStringList>("firstChain");
    QTest::addColumn<QStringList>("nextChain");
    QTest::addColumn<ConnectionStatus>("status");

    const QStringList list { listLine };
    QTest::newRow("relay listens")
            << "listens" << list + setupPass(true) << list + setupPass(false) << SettingUp;
    QTest::newRow("relay missing")
            << "missing" << list + setupPass(false, false) << list + setupPass(false, false) << RelayCannotStart;
    QTest::newRow("relay not a program")
            << "not a program" << list + setupPass(false, false) << list + setupPass(false, false)
            << RelayCannotStart;
    // Started again at every poll, and every time the rule goes.
    QTest::newRow("relay dies at once")
            << "dies" << list + setupPass(true, false) << list + setupPass(true, false) << RelayCannotStart;
    QTest::newRow("relay runs but never listens")
            << "never listens" << list + setupPass(true, false) << list + setupPass(false, false)
            << RelayCannotStart;
    // Never started: the terminal's traffic would reach the other program.
    QTest::newRow("port held by another program")
            << "port taken" << list + setupPass(false, false) << list + setupPass(false, false)
            << RelayPortTaken;
}

// A device whose list never shows the rule: each poll runs one setup pass, and the
// relay is judged by whether it listens on its port.
void TestMainWindow::relayOutcome()
{
    QFETCH(QString, relay);
    QFETCH(QStringList, firstChain);
    QFETCH(QStringList, nextChain);
    QFETCH(ConnectionStatus, status);

    QTcpServer stranger;
    if (relay == "port taken")
        QVERIFY2(stranger.listen(QHostAddress::LocalHost, 31416), "port 31416 is held by another program");
    TempLocation temp;
    temp.setScript("* = exit:1\n");
    Product window;
    CHECK(waitForCheck(window));
    const QString relayPath = temp.filePath("gnirehtet.exe");
    if (relay == "missing" || relay == "not a program")
        QVERIFY(QFile::remove(relayPath));
    if (relay == "not a program") {
        QFile file(relayPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a program\n");
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }

    const QHash<QString, QString> relayRuns { { "dies", "relay = err:\"cannot listen\\n\" exit:1\n" },
                                              { "never listens", "relay = hang\n" } };
    temp.setScript("reverse --list = exit:0\n" + relayRuns.value(relay, listeningRelay));
    // Only the poll's checks: the terminal never comes in here, and its client's restart
    // would bring one more.
    QObject::disconnect(window.supervisor.clientStarter, &ClientStarter::checkWanted, &window.supervisor, nullptr);
    QSignalSpy timeouts(window.supervisor.pollTimer, &QTimer::timeout);
    // Every text the window shows while the event loop runs, in order, without repeats.
    QStringList seen;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this, [&] {
        if (seen.isEmpty() || seen.last() != shownText(window))
            seen << shownText(window);
    });
    for (const QStringList &chain : { firstChain, nextChain }) {
        temp.clearLog();
        QVERIFY(timeouts.wait(5000));
        sampler.start(0);
        seen.clear();
        CHECK(waitForCheck(window));
        sampler.stop();
        CHECK(verifyCommands(temp, chain));
        CHECK(verifyShows(window, status));
    }
    // Once known, the state stays on screen while the next pass tries again.
    QCOMPARE(seen, QStringList { shownFor.value(status).first });
}

void TestMainWindow::forwardPutBack_data()
{
    QTest::addColumn<QList<int>>("taken");    // the ports whose forwards another tool took away
    QTest::addColumn<QList<int>>("failing");  // the ports whose forward adb cannot set
    QTest::addColumn<QStringList>("putBack"); // the forwards set again over six checks

    QTest::newRow("all standing") << QList<int>() << QList<int>() << QStringList();
    QTest::newRow("one taken away") << QList<int> { 54346 } << QList<int>() << QStringList { forwardLines[1] };
    // One a check, each once.
    QTest::newRow("all taken away") << QList<int> { 54345, 54346, 54347 } << QList<int>()
                                    << QStringList { forwardLines[0], forwardLines[1], forwardLines[2] };
    // A port that Windows reserves, or the local end of another connection: tried once and
    // left for a while, and the next ones are put back meanwhile.
    QTest::newRow("the first cannot be set") << QList<int> { 54345, 54346, 54347 } << QList<int> { 54345 }
                                             << QStringList { forwardLines[0], forwardLines[1], forwardLines[2] };
    QTest::newRow("the only one missing cannot be set") << QList<int> { 54347 } << QList<int> { 54347 }
                                                        << QStringList { forwardLines[2] };
}

// A check that finds the tunnel up sets a forward of ours again whose port nobody listens
// on, one a check; one that adb cannot set is not tried again at every check.
void TestMainWindow::forwardPutBack()
{
    QFETCH(QList<int>, taken);
    QFETCH(QList<int>, failing);
    QFETCH(QStringList, putBack);

    const auto listenAgain = qScopeGuard([this] { initTestCase(); });
    TempLocation temp;
    QString script = "reverse --list = " + ruleOutput + "\n" + listeningRelay;
    for (int port : failing)
        script += QString("forward tcp:%1 tcp:%1 = err:\"adb: error: cannot bind listener: Address already in use\\n\" "
                          "exit:1\n").arg(port);
    temp.setScript(script);
    Product window;
    CHECK(waitForCheck(window));
    QTcpSocket terminal;
    CHECK(connectTerminal(window, terminal));
    CHECK(runCheck(window));
    CHECK(verifyShows(window, Connected));

    // Another tool takes the forwards away.
    for (int port : taken)
        forwardListeners[port - 54345].close();
    temp.clearLog();
    for (int check = 0; check < 6; ++check) {
        CHECK(runCheck(window));
        // A forward put back beside the check writes its line once it runs.
        QTest::qWait(300);
        // As adb's server does, the test listens on each port that it forwarded.
        for (int i = 0; i < 3; ++i) {
            if (temp.log().contains(forwardLines[i]) && !failing.contains(54345 + i) && !forwardListeners[i].isListening())
                QVERIFY(forwardListeners[i].listen(QHostAddress::LocalHost, quint16(54345 + i)));
        }
    }
    QStringList forwards = temp.log();
    forwards.removeAll(listLine);
    QCOMPARE(forwards, putBack);
}

void TestMainWindow::ruleRemovalAtExitLogged_data()
{
    QTest::addColumn<QString>("removal");  // fakeadb actions of the removal at exit; empty: adb may not run
    QTest::addColumn<QString>("client");   // the client of the last check: ours, or another program's
    QTest::addColumn<bool>("serverThere"); // something holds adb's port at «Выход»
    QTest::addColumn<QString>("logged");

    QTest::newRow("removed") << "exit:0" << "ours" << true << "Правило adb reverse снято";
    QTest::newRow("refused")
            << "err:\"error: device offline\\n\" exit:1" << "ours" << true
            << "Правило adb reverse не снято — adb завершился с кодом 1: error: device offline";
    QTest::newRow("no answer within its bound") << "hang" << "ours" << true
                                                << "Правило adb reverse не снято — adb не ответил за 1000 мс";
    QTest::newRow("crashed") << "crash" << "ours" << true << "Правило adb reverse не снято — adb аварийно завершился";
    QTest::newRow("adb may not run") << "" << "ours" << true << "Правило adb reverse не снято — adb не запускается";
    // Another program's server serves: its own client takes the rule away.
    QTest::newRow("another program's server there") << "exit:0" << "other" << true << "Правило adb reverse снято";
    // That server has gone: its client would start it again, from its folder; ours runs.
    QTest::newRow("another program's server gone") << "exit:0" << "other" << false << "Правило adb reverse снято";
}

// The log tells support whether the rule really went at «Выход», and which client took it.
void TestMainWindow::ruleRemovalAtExitLogged()
{
    QFETCH(QString, removal);
    QFETCH(QString, client);
    QFETCH(bool, serverThere);
    QFETCH(QString, logged);

    TempLocation temp;
    temp.setScript("reverse --list = exit:0\n" + listeningRelay);
    EventLog eventLog(temp.filePath("events.log"));
    auto window = std::make_unique<Product>(&eventLog);
    CHECK(waitForCheck(*window));
    QVERIFY(temp.log().contains(reverseLine));

    if (removal.isEmpty()) {
        // Writable by others: a file that someone else could have planted is never run.
        QVERIFY(QFile::setPermissions(temp.filePath("adb.exe"),
                                      QFile::permissions(temp.filePath("adb.exe")) | QFileDevice::WriteOther));
    }
    // Another program's adb: a scripted adb of its own, which logs beside itself.
    const QString other = temp.filePath("PhoneSuite/adb");
    if (client == "other") {
        QVERIFY(QDir(temp.path()).mkpath("PhoneSuite"));
        QVERIFY(QFile::copy(FAKEADB_PATH, other));
        QVERIFY(QFile::setPermissions(other, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        window->supervisor.processHelper.setAdbProgram(other);
    }
    temp.setScript(removeLine + " = " + removal + "\n");
    temp.clearLog();
    // The scripted adb has no server: something stands on its port for it.
    QTcpServer server;
    if (serverThere)
        QVERIFY(server.listen(QHostAddress::LocalHost, adbServerPort()));
    window.reset();
    QStringList lines;
    for (const QString &line : QString::fromUtf8(readFile(eventLog.filePath())).split('\n', Qt::SkipEmptyParts))
        lines << line.mid(24);
    QVERIFY2(lines.contains(logged), qPrintable(lines.join('\n')));
    const bool otherRan = readFile(temp.filePath("PhoneSuite/fakeadb.log")).contains(removeLine.toUtf8().replace(' ', '\t'));
    QCOMPARE(temp.log().contains(removeLine), !removal.isEmpty() && !(client == "other" && serverThere));
    QCOMPARE(otherRan, client == "other" && serverThere);
}
