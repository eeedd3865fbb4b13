// When the tray speaks up. Each row is a life of shown states, window changes and time;
// the rows' timers are simulated: the notifier is asked when it wants to be, at each state
// and at each show and hide of the window, as the Announcer asks it.

#include "ui/notifier.h"

#include <QtTest>

namespace {

const QString notFound = QStringLiteral("Устройство не найдено");
const QString connected = QStringLiteral("Интернет подключен");
const QString settingUp = QStringLiteral("Настройка устройства...");
const QString portTaken = QStringLiteral("Порт 31416 занят: squatter");
const QString noTerminal = QStringLiteral("Терминал не подключился к интернету");

// "MS WHAT" steps, comma-separated: C connected, N not found, S setting up, P port taken,
// T the terminal not connected, W window shown, H window hidden, . nothing (the end of the row's time).
// Returns the messages told, each as "MS title".
QStringList run(const QString &script)
{
    Notifier notifier;
    bool windowShown = false;
    QStringList told;
    const auto ask = [&](qint64 at) {
        if (const auto message = notifier.poll(at, windowShown)) {
            told << QStringLiteral("%1 %2").arg(at).arg(message->title);
            if (message->text.isEmpty())
                told << QStringLiteral("%1 without what to do").arg(at);
        }
    };
    for (const QString &step : script.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList parts = step.simplified().split(QLatin1Char(' '));
        const qint64 at = parts.at(0).toLongLong();
        // The timer fires before the step's moment comes.
        while (notifier.nextPoll() && *notifier.nextPoll() <= at)
            ask(*notifier.nextPoll());
        const QString what = parts.at(1);
        if (what == "C")
            notifier.stateShown(at, Connected, connected);
        else if (what == "N")
            notifier.stateShown(at, DeviceNotFound, notFound);
        else if (what == "S")
            notifier.stateShown(at, SettingUp, settingUp);
        else if (what == "P")
            notifier.stateShown(at, RelayPortTaken, portTaken);
        else if (what == "T")
            notifier.stateShown(at, TerminalNotConnected, noTerminal);
        else if (what == "W" || what == "H")
            windowShown = what == "W";
        ask(at);
    }
    return told;
}

} // namespace

class TestNotifier : public QObject
{
    Q_OBJECT

private slots:
    void rules_data();
    void rules();
};

void TestNotifier::rules_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("told");

    QTest::newRow("start-up says nothing") << "0 S, 500 N, 5000 S, 8000 N, 90000 ." << QStringList();
    QTest::newRow("the first connection says nothing") << "0 S, 1000 C, 90000 ." << QStringList();
    QTest::newRow("a drop shorter than 3 s") << "0 C, 10000 N, 12999 C, 90000 ." << QStringList();
    QTest::newRow("short drops one after another") << "0 C, 10000 N, 12000 C, 13000 N, 15000 C, 90000 ."
                                                   << QStringList();
    QTest::newRow("a drop") << "0 C, 10000 N, 90000 ." << QStringList { "13000 " + notFound };
    QTest::newRow("a drop through other states, told with the latest")
        << "0 C, 10000 S, 11000 N, 90000 ." << QStringList { "13000 " + notFound };
    QTest::newRow("a drop and its return")
        << "0 C, 10000 N, 50000 C, 90000 ." << QStringList { "13000 " + notFound, "50000 " + connected };
    QTest::newRow("a return through setting up")
        << "0 C, 10000 N, 60000 S, 62000 C, 90000 ." << QStringList { "13000 " + notFound, "62000 " + connected };
    QTest::newRow("a return within 30 s waits")
        << "0 C, 10000 N, 20000 C, 90000 ." << QStringList { "13000 " + notFound, "43000 " + connected };
    QTest::newRow("flaps within 30 s: one message, the latest state")
        << "0 C, 10000 N, 20000 C, 25000 P, 30000 C, 90000 ."
        << QStringList { "13000 " + notFound, "43000 " + connected };
    QTest::newRow("flaps that end in another trouble: its text")
        << "0 C, 10000 N, 50000 C, 55000 N, 58000 C, 60000 P, 120000 ."
        << QStringList { "13000 " + notFound, "50000 " + connected, "80000 " + portTaken };
    QTest::newRow("flaps that end where the last message left off")
        << "0 C, 10000 N, 20000 C, 25000 N, 90000 ." << QStringList { "13000 " + notFound };
    // The terminal's client leaves with the cable in: setting up for 10 s, then the trouble.
    QTest::newRow("setting up that turns into a trouble: the trouble told")
        << "0 C, 10000 S, 21000 T, 90000 ." << QStringList { "21000 " + noTerminal };
    QTest::newRow("setting up that ends well says nothing") << "0 C, 10000 S, 18000 C, 90000 ." << QStringList();
    QTest::newRow("setting up that lasts is told once its wait is over")
        << "0 C, 10000 S, 90000 ." << QStringList { "22000 " + settingUp };
    QTest::newRow("a trouble after a message of setting up is told too")
        << "0 C, 10000 S, 30000 T, 90000 ." << QStringList { "22000 " + settingUp, "52000 " + noTerminal };
    QTest::newRow("setting up after a trouble told is no news")
        << "0 C, 10000 N, 20000 S, 90000 ." << QStringList { "13000 " + notFound };
    QTest::newRow("setting up seen in the window, then a trouble")
        << "0 C, 10000 S, 11000 W, 12000 H, 21000 T, 90000 ." << QStringList { "21000 " + noTerminal };
    QTest::newRow("window shown: nothing") << "0 W, 1000 C, 10000 N, 50000 C, 60000 N, 120000 ." << QStringList();
    QTest::newRow("window shown before the 3 s are up") << "0 C, 10000 N, 11000 W, 90000 ." << QStringList();
    QTest::newRow("a loss seen in the window, its return told")
        << "0 C, 5000 W, 10000 N, 11000 H, 20000 C, 90000 ." << QStringList { "20000 " + connected };
    QTest::newRow("a loss told, its return seen in the window")
        << "0 C, 10000 N, 20000 W, 25000 C, 26000 H, 90000 ." << QStringList { "13000 " + notFound };
    QTest::newRow("hidden again with a waiting message")
        << "0 C, 10000 N, 12000 W, 12500 H, 90000 ." << QStringList();
}

void TestNotifier::rules()
{
    QFETCH(QString, script);
    QFETCH(QStringList, told);
    QCOMPARE(run(script), told);
}

QTEST_APPLESS_MAIN(TestNotifier)
#include "tst_notifier.moc"
