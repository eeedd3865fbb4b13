// A tied child ends with its parent however the parent ends; a plain QProcess child
// (the control) outlives it.

#include <QFile>
#include <QProcess>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

namespace {

// Running, not a zombie left for a parent that does not reap it.
bool isRunning(qint64 pid)
{
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The name in parentheses may itself hold spaces or ')', so the search is for the last ')'. In
    // "4711 (sleep) S 1" that is index 11, and the state letter stands two further on, at 13.
    const int end = text.lastIndexOf(')');
    return end > 0 && text.size() > end + 2 && text.at(end + 2) != 'Z';
}

} // namespace

class TestTiedProcess : public QObject
{
    Q_OBJECT

private slots:
    void endsWithParent_data();
    void endsWithParent();
};

void TestTiedProcess::endsWithParent_data()
{
    QTest::addColumn<bool>("tied");
    QTest::addColumn<QString>("ending");

    QTest::newRow("killed") << true << "SIGKILL";
    QTest::newRow("terminated") << true << "SIGTERM";
    QTest::newRow("crashed") << true << "SIGSEGV";
    QTest::newRow("exits, leaving it") << true << "exit";
    // The control: without it, a child that ended for some other reason would pass for a tied one.
    QTest::newRow("plain QProcess, killed") << false << "SIGKILL";
}

void TestTiedProcess::endsWithParent()
{
    QFETCH(bool, tied);
    QFETCH(QString, ending);

    QProcess parent;
    QStringList arguments { "sleep", "60" };
    if (!tied)
        arguments.prepend("--untied");
    parent.start(TIEDHELPER_PATH, arguments);
    QVERIFY(parent.waitForStarted());
    // The helper prints its child's pid. If it ends first the wait stops early, the line read is
    // empty, and the pid becomes 0, which the next check reports.
    QTRY_VERIFY_WITH_TIMEOUT(parent.canReadLine() || parent.state() != QProcess::Running, 5000);
    const qint64 child = parent.readLine().trimmed().toLongLong();
    QVERIFY2(child > 0, "the helper started no child");
    QVERIFY(isRunning(child));

    if (ending == "exit") {
        parent.write("exit\n");
    } else {
        const int signal = ending == "SIGKILL" ? SIGKILL : ending == "SIGTERM" ? SIGTERM : SIGSEGV;
        ::kill(pid_t(parent.processId()), signal);
    }
    QVERIFY(parent.waitForFinished(5000));

    if (tied) {
        // The child may end slightly after its parent, so this polls.
        QTRY_VERIFY_WITH_TIMEOUT(!isRunning(child), 2000);
    } else {
        // Time for a wrong ending to show; then the test ends the child itself, or it would sleep
        // out its 60 s.
        QTest::qWait(500);
        QVERIFY(isRunning(child));
        ::kill(pid_t(child), SIGKILL);
    }
}

QTEST_GUILESS_MAIN(TestTiedProcess)
#include "tst_tiedprocess.moc"
