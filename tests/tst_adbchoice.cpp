// Which adb runs a check's commands, from the port's holder and the two clients' versions.

#include "cycle/adbchoice.h"

#include <QtTest>

namespace {

// Passed to chooseAdb as our own program in each row. The row "our own server" names it as the
// port's owner too.
const QString ours = QStringLiteral("/tmp/u/adb.exe");
const QString suite = QStringLiteral("/opt/PhoneSuite/adb");

} // namespace

// Table-driven tests of three functions: chooseAdb, adbVersionFromText and versionRetryDelayMs. Qt
// Test calls each slot once per row of the slot with the same name plus "_data", and QFETCH finds
// a value by its column's name, so a renamed column needs its variable renamed as well. Whatever
// the choice rests on is handed over as plain values, so the test itself starts no adb and holds
// no port.
class TestAdbChoice : public QObject
{
    Q_OBJECT

private slots:
    void choice_data();
    void choice();
    void version_data();
    void version();
    void retryDelay_data();
    void retryDelay();
};

void TestAdbChoice::choice_data()
{
    QTest::addColumn<QString>("owner");      // the port holder's file; empty: free, or not told
    QTest::addColumn<bool>("ownerIsOurs");
    QTest::addColumn<QString>("cannotRun");
    QTest::addColumn<int>("ourVersion");
    QTest::addColumn<int>("ownerVersion");
    // A word rather than a path: choice() turns "ours" into our path and anything else into the
    // row's owner.
    QTest::addColumn<QString>("chosen");     // "ours" or "theirs"
    QTest::addColumn<bool>("refused");       // the log says why theirs does not serve
    QTest::addColumn<bool>("ourSilent");     // ours runs, but failed `adb version` again and again

    QTest::newRow("port free") << "" << false << "" << 41 << 0 << "ours" << false << false;
    QTest::newRow("our own server") << ours << true << "" << 41 << 41 << "ours" << false << false;
    // The same facts as in "no version given" below except for the owner's file name: a holder not
    // called adb is passed over without a refusal, while an adb that tells no version is refused
    // with a reason.
    QTest::newRow("a stranger, named as today") << "/opt/Tool/squatter.exe" << false << "" << 41 << 0 << "ours" << false << false;
    QTest::newRow("their server of another version") << suite << false << "" << 41 << 40 << "theirs" << false << false;
    // The name counts as adb in capitals too, and being newer than ours (41 against 39) leads to
    // theirs just as being older does.
    QTest::newRow("a newer one") << "C:/Suite/ADB.EXE" << false << "" << 39 << 41 << "theirs" << false << false;
    QTest::newRow("the same version shares the server") << suite << false << "" << 41 << 41 << "ours" << false << false;
    // With the next row this fixes the lower bound: 36 is still used, 35 is refused, although both
    // differ from our 41.
    QTest::newRow("the oldest with reverse") << suite << false << "" << 41 << 36 << "theirs" << false << false;
    QTest::newRow("too old for reverse") << suite << false << "" << 41 << 35 << "ours" << true << false;
    // In this row and the next two the reason is already known, and choice() expects it back word
    // for word as the refusal.
    QTest::newRow("gone from disk") << suite << false << "файла нет" << 41 << 0 << "ours" << true << false;
    QTest::newRow("another user's file") << suite << false << "файл другого пользователя" << 41 << 0 << "ours" << true << false;
    QTest::newRow("not a program") << suite << false << "не запускается" << 41 << 0 << "ours" << true << false;
    QTest::newRow("no version given") << suite << false << "" << 41 << 0 << "ours" << true << false;
    // Nothing to compare with: the window says that ours does not start, as before.
    QTest::newRow("ours does not answer") << suite << false << "" << 0 << 40 << "ours" << false << false;
    // Ours runs but keeps failing its version: the holder's own client never kills its server.
    QTest::newRow("ours silent, theirs serves") << suite << false << "" << 0 << 40 << "theirs" << false << true;
    // Version 35 is below the bound here as well, but with ours silent the choice falls back to
    // ours without giving a refusal.
    QTest::newRow("ours silent, theirs too old") << suite << false << "" << 0 << 35 << "ours" << false << true;
}

void TestAdbChoice::choice()
{
    QFETCH(QString, owner);
    QFETCH(bool, ownerIsOurs);
    QFETCH(QString, cannotRun);
    QFETCH(int, ourVersion);
    QFETCH(int, ownerVersion);
    QFETCH(QString, chosen);
    QFETCH(bool, refused);
    QFETCH(bool, ourSilent);

    AdbChoiceFacts facts;
    facts.ourProgram = ours;
    facts.ownerProgram = owner;
    facts.ownerIsOurs = ownerIsOurs;
    facts.cannotRun = cannotRun;
    facts.ourVersion = ourVersion;
    facts.ownerVersion = ownerVersion;
    facts.ourSilent = ourSilent;
    const AdbChoice choice = chooseAdb(facts);
    // For "theirs" the path must come back exactly as the owner was given, capitals included.
    QCOMPARE(choice.program, chosen == "ours" ? ours : owner);
    // Checked in both directions, so a refusal where none is expected fails the row too.
    QCOMPARE(!choice.refusal.isEmpty(), refused);
    if (!cannotRun.isEmpty())
        QCOMPARE(choice.refusal, cannotRun);
}

void TestAdbChoice::version_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<int>("version");

    // The number wanted is the last part of 1.0.41; the 29.0.6 on the second line must not be
    // taken for it.
    QTest::newRow("Debian's") << "Android Debug Bridge version 1.0.41\nVersion 29.0.6-debian\nInstalled as /usr/lib/android-sdk/platform-tools/adb\n" << 41;
    QTest::newRow("Windows' line ends") << "Android Debug Bridge version 1.0.39\r\nRevision 3db08f2c6889-android\r\n" << 39;
    QTest::newRow("an old one") << "Android Debug Bridge version 1.0.32\nRevision 09a0d98bebce-android\n" << 32;
    QTest::newRow("not adb") << "usage: portholder silent|reset PORT\n" << 0;
    // Only the first line counts: the right words on the second still give 0, the value for no
    // version.
    QTest::newRow("a later line only") << "something\nAndroid Debug Bridge version 1.0.41\n" << 0;
    QTest::newRow("nothing") << "" << 0;
}

void TestAdbChoice::version()
{
    QFETCH(QString, output);
    QFETCH(int, version);
    QCOMPARE(adbVersionFromText(output), version);
}

void TestAdbChoice::retryDelay_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("delayMs");

    QTest::newRow("never failed") << 0 << 0;
    QTest::newRow("a scanner's moment") << 1 << 5000;
    QTest::newRow("again") << 2 << 30000;
    QTest::newRow("then seldom") << 3 << 180000;
    // Far past the last step, the delay stays at the three minutes reached with the third failure.
    QTest::newRow("and no later") << 40 << 180000;
}

// A failed `adb version` is asked again, never given up on for the program's whole run.
void TestAdbChoice::retryDelay()
{
    QFETCH(int, failures);
    QFETCH(int, delayMs);
    QCOMPARE(versionRetryDelayMs(failures), delayMs);
}

// No application object is created, so a test added here cannot rely on an event loop.
QTEST_APPLESS_MAIN(TestAdbChoice)
#include "tst_adbchoice.moc"
