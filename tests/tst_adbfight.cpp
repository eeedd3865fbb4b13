// The name a fight with another adb shows: only a holder of another version, and only in the
// fight it was seen in.

#include "cycle/adbserverwatch.h"

#include <QtTest>

namespace {

// Carries both versions: 40 for the server killed and 41 for our client. The rows count a holder
// as foreign when its version differs from that 41.
const QString kill = QStringLiteral("adb server version (40) doesn't match this client (41); killing...");

} // namespace

// Each row is a small script played against one AdbFight. Times are passed in as numbers, so ten
// minutes of a fight take no real waiting.
class TestAdbFight : public QObject
{
    Q_OBJECT

private slots:
    void named_data();
    void named();
};

void TestAdbFight::named_data()
{
    // Each step at its time in ms: "kill", "holder NAME VERSION", or "shows NAME" ("shows -": nothing).
    QTest::addColumn<QStringList>("steps");

    // The holder may be seen shortly before the first kill. The kill at 9000 prolongs the fight,
    // so the name still stands at 18000, later than 10000 ms after the first kill.
    QTest::newRow("a holder of another version, in the fight")
        << QStringList { "0 holder Suite/adb 40", "100 kill", "200 shows Suite/adb", "9000 kill", "18000 shows Suite/adb" };
    // The limit is exact: 9999 ms after the last kill the name is shown, at 10000 it is gone.
    QTest::newRow("forgotten when the fight ends")
        << QStringList { "0 kill", "50 holder Suite/adb 40", "9999 shows Suite/adb", "10000 shows -" };
    // The old, innocent name must not stand for a later fight's unseen holder.
    QTest::newRow("a later fight does not take the old name")
        << QStringList { "0 kill", "50 holder Old/adb 40", "30000 kill", "30100 shows -",
                         "30200 holder New/adb 39", "30300 shows New/adb" };
    // Seen 5000 ms before the second fight's kill, the holder is named only once that kill has
    // come.
    QTest::newRow("a holder seen between two fights names the second")
        << QStringList { "0 kill", "50 holder Old/adb 40", "20000 holder New/adb 39", "20100 shows -",
                         "25000 kill", "25100 shows New/adb" };
    QTest::newRow("a holder of our version is not named")
        << QStringList { "0 kill", "100 holder Same/adb 41", "200 shows -" };
    QTest::newRow("a holder of our version after another's: nothing rather than the old name")
        << QStringList { "0 kill", "100 holder Suite/adb 40", "200 holder Same/adb 41", "300 shows -" };
    // Version 0 means not known, so it neither names Silent/adb nor wipes the name already found,
    // unlike the 41 in the row above.
    QTest::newRow("an unknown version changes nothing")
        << QStringList { "0 kill", "100 holder Suite/adb 40", "200 holder Silent/adb 0", "300 shows Suite/adb" };
    QTest::newRow("no fight, no name") << QStringList { "0 holder Suite/adb 40", "100 shows -" };
    QTest::newRow("a holder seen long before the first fight is not named")
        << QStringList { "0 holder Old/adb 40", "600000 kill", "600100 shows -" };
    // "kill?" feeds a message without version numbers, which leaves nothing to compare the
    // holder's 40 with.
    QTest::newRow("our version not said: nothing")
        << QStringList { "0 kill?", "100 holder Suite/adb 40", "200 shows -" };
}

void TestAdbFight::named()
{
    QFETCH(QStringList, steps);

    AdbFight fight;
    for (const QString &step : steps) {
        // Split at single spaces, so a holder's name in a step must not contain one.
        const QStringList words = step.split(' ');
        const qint64 at = words.at(0).toLongLong();
        if (words.at(1) == "kill")
            fight.noteKill(kill, at);
        else if (words.at(1) == "kill?")
            fight.noteKill("adb server killed by another client", at);
        else if (words.at(1) == "holder")
            fight.noteHolder(words.at(2), words.at(3).toInt(), at);
        else
            QCOMPARE(fight.name(at), words.at(2) == "-" ? QString() : words.at(2));
    }
}

QTEST_GUILESS_MAIN(TestAdbFight)
#include "tst_adbfight.moc"
