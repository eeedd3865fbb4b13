// What the log and the tray are told: each row is a life of events, and the log's lines
// (without their time) are what support reads of it.

#include "ui/announcer.h"
#include "system/eventlog.h"
#include "testsupport.h"

#include <QRegularExpression>
#include <QSignalSpy>

namespace {

const QString notFound = QStringLiteral("Устройство не найдено");
const QString connected = QStringLiteral("Интернет подключен");

// Steps: "C" connected, "N:CAUSE" not found with adb's words, "claim 1"/"claim 0",
// "in 1"/"in 0" the terminal in the tunnel or not, "tracker", "leave" the program's end.
void play(Announcer &announcer, const QStringList &steps)
{
    for (const QString &step : steps) {
        if (step == "C")
            announcer.stateShown(Connected, connected, connected);
        else if (step.startsWith("N:"))
            announcer.stateShown(DeviceNotFound, notFound + " — adb: " + step.mid(2), notFound);
        else if (step.startsWith("claim "))
            announcer.claimTried(step.endsWith('1'));
        else if (step.startsWith("in "))
            announcer.terminalSeen(step.endsWith('1'));
        else if (step == "tracker")
            announcer.trackerStarted();
        else if (step == "leave")
            announcer.leaving();
        else
            QFAIL(qPrintable("unknown step " + step));
    }
}

// The log's events without their time stamps.
QStringList eventsIn(const QString &path)
{
    QStringList events;
    for (const QString &line : QString::fromUtf8(readFile(path)).split('\n', Qt::SkipEmptyParts))
        events << line.mid(24);
    return events;
}

} // namespace

class TestAnnouncer : public QObject
{
    Q_OBJECT

private slots:
    void logged_data();
    void logged();
    void lossToldWhenNobodyLooks_data();
    void lossToldWhenNobodyLooks();
};

void TestAnnouncer::logged_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("events");

    const QString taken = QStringLiteral("Обслуживание терминала взято");
    const QString left = QStringLiteral("Обслуживание терминала оставлено");
    QTest::newRow("a state found again is no news")
            << QStringList { "N:gone", "N:gone", "C", "C" }
            << QStringList { "Состояние: " + notFound + " — adb: gone", "Состояние: " + connected };
    QTest::newRow("the same state with another cause is")
            << QStringList { "N:gone", "N:offline" }
            << QStringList { "Состояние: " + notFound + " — adb: gone", "Состояние: " + notFound + " — adb: offline" };
    QTest::newRow("claim taken once, given up at the end")
            << QStringList { "claim 1", "claim 1", "leave" } << QStringList { taken, left };
    QTest::newRow("claim lost and taken again") << QStringList { "claim 1", "claim 0", "claim 1", "leave" }
                                               << QStringList { taken, "(то же ещё 1 раз)", left };
    QTest::newRow("a claim never held is not given up") << QStringList { "claim 0", "leave" } << QStringList();
    QTest::newRow("a claim lost before the end is not given up")
            << QStringList { "claim 1", "claim 0", "leave" } << QStringList { taken };
    QTest::newRow("the terminal comes and goes")
            << QStringList { "in 0", "in 1", "in 1", "in 0", "in 0" }
            << QStringList { "Терминал вошёл в туннель", "Терминал вышел из туннеля" };
    QTest::newRow("tracker started, then restarted")
            << QStringList { "tracker", "tracker", "tracker" }
            << QStringList { "Слежение за устройствами (adb track-devices) запущено",
                             "Слежение за устройствами перезапущено", "(то же ещё 1 раз)" };
}

void TestAnnouncer::logged()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, events);

    QTemporaryDir folder;
    QString path;
    {
        EventLog log(folder.path());
        Announcer announcer(&log, [] { return true; });
        play(announcer, steps);
        path = log.filePath();
    }

    // The log folds a repeat into a count with the time of the last one, left out here.
    QStringList written = eventsIn(path);
    for (QString &line : written)
        line.remove(QRegularExpression(QStringLiteral(", последний в .*(?=\\)$)")));
    QCOMPARE(written, events);
}

void TestAnnouncer::lossToldWhenNobodyLooks_data()
{
    QTest::addColumn<bool>("windowSeen");

    QTest::newRow("window hidden") << false;
    QTest::newRow("window on screen") << true;
}

// A loss that lasts is told to the tray, and logged, only while nobody sees the window.
void TestAnnouncer::lossToldWhenNobodyLooks()
{
    QFETCH(bool, windowSeen);

    QTemporaryDir folder;
    EventLog log(folder.path());
    Announcer announcer(&log, [windowSeen] { return windowSeen; });
    QSignalSpy messages(&announcer, &Announcer::message);
    play(announcer, { "C", "N:gone" });

    QCOMPARE(messages.wait(5000), !windowSeen);
    if (windowSeen) {
        QCOMPARE(messages.count(), 0);
        QVERIFY(!eventsIn(log.filePath()).join('\n').contains(QStringLiteral("Уведомление")));
        return;
    }
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.first().at(0).toString(), notFound);
    QVERIFY(!messages.first().at(1).toString().isEmpty());
    QCOMPARE(eventsIn(log.filePath()).last(), "Уведомление: " + notFound);
}

QTEST_GUILESS_MAIN(TestAnnouncer)
#include "tst_announcer.moc"
