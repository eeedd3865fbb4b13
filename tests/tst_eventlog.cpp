// The log for support: its lines, repeats, rotation at 1 MiB, two copies of one user
// writing to it, and writes that fail.

#include "system/eventlog.h"
#include "readonlyfolder.h"
#include "testsupport.h"

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QProcess>
#include <QScopeGuard>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/file.h>
#include <sys/resource.h>

namespace {

QStringList linesOf(const QString &path)
{
    return QString::fromUtf8(readFile(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The lines without their time stamps.
QStringList eventsOf(const QString &path)
{
    QStringList events = linesOf(path);
    for (QString &event : events)
        event = event.mid(24);
    return events;
}

} // namespace

class TestEventLog : public QObject
{
    Q_OBJECT

private slots:
    void linesWithLocalTime();
    void repeats_data();
    void repeats();
    void rotatesAtOneMebibyte();
    void twoCopiesShareTheLog();
    void rotationThatCannotRenameGrowsNothing();
    void failingWritesCostNothing_data();
    void failingWritesCostNothing();
};

void TestEventLog::linesWithLocalTime()
{
    QTemporaryDir temp;
    const QString folder = temp.filePath("deep/folder");
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
    {
        EventLog log(folder);
        log.write("Запуск: Тернил.Интернет 5.0.1");
        log.write("Состояние: Устройство не найдено — adb: error: no devices/emulators found");
        log.write("две\nстроки\r\nв одной");
        QCOMPARE(log.filePath(), folder + "/TernilInternet.log");
    }
    const QDateTime after = QDateTime::currentDateTime().addMSecs(1);

    const QStringList lines = linesOf(folder + "/TernilInternet.log");
    QCOMPARE(lines.size(), 3);
    const QRegularExpression shape("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\S");
    for (const QString &line : lines) {
        QVERIFY2(shape.match(line).hasMatch(), qPrintable(line));
        const QDateTime at = QDateTime::fromString(line.left(23), "yyyy-MM-dd HH:mm:ss.zzz");
        QVERIFY2(at >= before && at <= after, qPrintable(line));
    }
    QCOMPARE(eventsOf(folder + "/TernilInternet.log"),
             QStringList({ "Запуск: Тернил.Интернет 5.0.1",
                           "Состояние: Устройство не найдено — adb: error: no devices/emulators found",
                           "две строки  в одной" }));
}

void TestEventLog::repeats_data()
{
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("written");

    QTest::newRow("different events") << QStringList { "a", "b", "a" } << QStringList { "a", "b", "a" };
    QTest::newRow("a repeat, then another event")
        << QStringList { "a", "a", "a", "b" } << QStringList { "a", "(то же ещё 2 раз", "b" };
    QTest::newRow("a repeat at the end") << QStringList { "b", "a", "a" } << QStringList { "b", "a", "(то же ещё 1 раз" };
    QTest::newRow("two runs") << QStringList { "a", "a", "b", "b", "b", "c" }
                              << QStringList { "a", "(то же ещё 1 раз", "b", "(то же ещё 2 раз", "c" };
}

void TestEventLog::repeats()
{
    QFETCH(QStringList, events);
    QFETCH(QStringList, written);

    QTemporaryDir temp;
    {
        EventLog log(temp.path());
        for (const QString &event : events)
            log.write(event);
    }
    const QStringList lines = eventsOf(temp.filePath("TernilInternet.log"));
    QCOMPARE(lines.size(), written.size());
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(lines.at(i).startsWith(written.at(i)), qPrintable(lines.at(i)));
}

void TestEventLog::rotatesAtOneMebibyte()
{
    QTemporaryDir temp;
    const qint64 mebibyte = 1024 * 1024;
    EventLog log(temp.path());
    // Past two mebibytes: a second rotation replaces the first old file.
    const int count = 2 * mebibyte / 100 + 100;
    for (int i = 0; i < count; ++i)
        log.write(QStringLiteral("событие %1 ").arg(i, 6, 10, QLatin1Char('0')) + QString(60, QLatin1Char('x')));

    QCOMPARE(QDir(temp.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList({ "TernilInternet.log", "TernilInternet.old.log" }));
    const QStringList current = eventsOf(log.filePath());
    const QStringList old = eventsOf(log.oldFilePath());
    QVERIFY(QFileInfo(log.filePath()).size() <= mebibyte);
    QVERIFY(QFileInfo(log.oldFilePath()).size() <= mebibyte);
    QVERIFY(QFileInfo(log.oldFilePath()).size() > mebibyte - 200);
    // Nothing lost at the seam, nothing cut in half.
    QVERIFY(current.last().startsWith(QStringLiteral("событие %1 ").arg(count - 1, 6, 10, QLatin1Char('0'))));
    const int firstCurrent = current.first().mid(8, 6).toInt();
    const int lastOld = old.last().mid(8, 6).toInt();
    QCOMPARE(firstCurrent, lastOld + 1);
    for (const QString &line : old + current)
        QCOMPARE(line.size(), 75);
}

// A second copy of the same user (another desktop session) writes to the same log at the
// same time: no line is lost, cut or glued, and when both find the file full together it is
// rotated once (the second copy must not move the first one's fresh file over the old log).
void TestEventLog::twoCopiesShareTheLog()
{
    QTemporaryDir temp;
    const QString gate = temp.filePath("go");
    // Together a mebibyte and a half: one rotation, which keeps every line.
    const int count = 3 * 1024 * 1024 / 2 / 2 / 80;
    QProcess copies[2];
    const QStringList names = { "A", "B" };
    for (int i = 0; i < 2; ++i) {
        copies[i].setProcessChannelMode(QProcess::ForwardedChannels);
        copies[i].start(QCoreApplication::applicationFilePath(),
                        { "--writer", temp.path(), names.at(i), QString::number(count) });
        QVERIFY(copies[i].waitForStarted());
    }
    QVERIFY(QFile(gate).open(QIODevice::WriteOnly));
    for (QProcess &copy : copies) {
        QVERIFY(copy.waitForFinished(60000));
        QCOMPARE(copy.exitStatus(), QProcess::NormalExit);
        QCOMPARE(copy.exitCode(), 0);
    }

    const QString current = temp.filePath("TernilInternet.log");
    const QString old = temp.filePath("TernilInternet.old.log");
    QVERIFY(QFile::exists(old));
    QVERIFY(QFileInfo(old).size() <= 1024 * 1024);
    QVERIFY(QFileInfo(current).size() <= 1024 * 1024);
    const QStringList lines = linesOf(old) + linesOf(current);
    const QRegularExpression shape("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} копия ([AB]) (\\d{6}) x{40}$");
    int next[2] = { 0, 0 };
    for (const QString &line : lines) {
        const QRegularExpressionMatch match = shape.match(line);
        QVERIFY2(match.hasMatch(), qPrintable("cut or glued: " + line));
        const int copy = names.indexOf(match.captured(1));
        QVERIFY2(match.captured(2).toInt() == next[copy], qPrintable("lost before: " + line));
        ++next[copy];
    }
    QCOMPARE(next[0], count);
    QCOMPARE(next[1], count);
}

// Windows refuses the rename while another program holds the file without delete sharing;
// here a folder that not even root may change refuses it. The file must not grow past its
// bound, and no line may be cut.
void TestEventLog::rotationThatCannotRenameGrowsNothing()
{
    QTemporaryDir temp;
    const QString folder = temp.filePath("log");
    QVERIFY(QDir().mkpath(folder));
    const qint64 mebibyte = 1024 * 1024;
    {
        QFile full(folder + "/TernilInternet.log");
        QVERIFY(full.open(QIODevice::WriteOnly));
        QVERIFY(full.write(QByteArray(mebibyte - 100, 'x') + '\n') == mebibyte - 99);
    }
    if (!makeReadOnly(folder)) {
        makeWritable(folder);
        QSKIP("cannot make a folder read-only here");
    }
    const auto writable = qScopeGuard([&] { makeWritable(folder); });
    EventLog log(folder);
    for (int i = 0; i < 1000; ++i)
        log.write(QStringLiteral("событие %1 ").arg(i, 6, 10, QLatin1Char('0')) + QString(60, 'x'));

    QVERIFY2(QFileInfo(log.filePath()).size() <= mebibyte, qPrintable(QString::number(QFileInfo(log.filePath()).size())));
    QVERIFY(!QFile::exists(log.oldFilePath()));
    for (const QString &line : linesOf(log.filePath()).mid(1))
        QCOMPARE(line.size(), 75);
}

void TestEventLog::failingWritesCostNothing_data()
{
    QTest::addColumn<QString>("fault");

    QTest::newRow("read-only folder") << "read-only";
    QTest::newRow("full disk") << "full";
    QTest::newRow("a file where the folder should be") << "file";
    // Held by something that is not a copy writing a line: a write must not wait for it.
    QTest::newRow("the file's lock held") << "held";
}

// The program goes on as if nothing were the matter: no crash, no message, and no retry in a
// loop: even once there is room again, the log rests a while before it tries.
void TestEventLog::failingWritesCostNothing()
{
    QFETCH(QString, fault);

    QTemporaryDir temp;
    const QString folder = temp.filePath("log");
    QVERIFY(QDir().mkpath(folder));
    const QString logFile = folder + "/TernilInternet.log";
    if (fault == "read-only") {
        if (!makeReadOnly(folder)) {
            makeWritable(folder);
            QSKIP("cannot make a folder read-only here");
        }
    } else if (fault == "full") {
        // The file may grow to 4096 bytes only: as a full disk, a line is cut short there and
        // the next write fails (EFBIG rather than ENOSPC).
        QFile file(logFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(QByteArray(4000, 'x') + '\n') == 4001);
    } else if (fault == "file") {
        QVERIFY(QDir(folder).removeRecursively());
        QFile file(folder);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QFile held(logFile);
    if (fault == "held") {
        QVERIFY(held.open(QIODevice::WriteOnly));
        QCOMPARE(::flock(held.handle(), LOCK_EX | LOCK_NB), 0);
    }

    auto log = std::make_unique<EventLog>(folder);
    rlimit limit;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit previousLimit = limit;
    void (*previousHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    if (fault == "full") {
        limit.rlim_cur = 4096;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    for (int i = 0; i < 1000; ++i)
        log->write(QStringLiteral("событие %1").arg(i));
    setrlimit(RLIMIT_FSIZE, &previousLimit);
    std::signal(SIGXFSZ, previousHandler);

    // Room again: within the rest nothing is tried.
    if (fault == "read-only") {
        makeWritable(folder);
        QVERIFY(!QFile::exists(logFile));
    } else if (fault == "file") {
        QVERIFY(QFile::remove(folder));
    } else if (fault == "held") {
        held.close();
        QVERIFY(QFile::remove(logFile));
    }
    log->write("после сбоя");
    log.reset();
    if (fault != "full") {
        QVERIFY(!QFile::exists(logFile));
        return;
    }
    QCOMPARE(QFileInfo(logFile).size(), qint64(4096));
    QVERIFY(!readFile(logFile).endsWith('\n'));

    // The next start writes again: its line stands on its own, after the cut one.
    EventLog(folder).write("после перезапуска");
    const QStringList lines = linesOf(logFile);
    QVERIFY(lines.size() >= 3);
    QCOMPARE(lines.last().mid(24), QStringLiteral("после перезапуска"));
    QVERIFY2(lines.at(lines.size() - 2).startsWith(QDate::currentDate().toString(Qt::ISODate).left(4)),
             qPrintable(lines.at(lines.size() - 2)));
}

namespace {

// A copy of the program writing to the log in FOLDER: COUNT lines, as soon as the test opens the gate.
int writeAsCopy(const QString &folder, const QString &name, int count)
{
    QElapsedTimer waited;
    waited.start();
    while (!QFile::exists(folder + "/go")) {
        if (waited.elapsed() > 30000)
            return 2;
        QThread::msleep(1);
    }
    EventLog log(folder);
    for (int i = 0; i < count; ++i)
        log.write(QStringLiteral("копия %1 %2 ").arg(name).arg(i, 6, 10, QLatin1Char('0')) + QString(40, 'x'));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && qstrcmp(argv[1], "--writer") == 0)
        return writeAsCopy(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), atoi(argv[4]));
    QCoreApplication app(argc, argv);
    TestEventLog test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_eventlog.moc"
