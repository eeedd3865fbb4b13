// Which forward is put back next, and how long a failing one is left alone. Each row is a
// life of put-backs that ended and questions asked, at given times.

#include "cycle/forwardretry.h"

#include <QtTest>

namespace {

// "MS fail PORT", "MS set PORT" (a put-back ended so) and "MS next PORT..." (which of these
// missing ports is put back now), comma-separated. Returns each answer as "MS PORT", 0 for none.
QStringList run(const QString &script)
{
    ForwardRetry retry;
    QStringList answers;
    for (const QString &step : script.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList parts = step.simplified().split(QLatin1Char(' '));
        const qint64 at = parts.at(0).toLongLong();
        const QString what = parts.at(1);
        if (what == "next") {
            QList<quint16> missing;
            for (const QString &port : parts.mid(2))
                missing << quint16(port.toUInt());
            answers << QStringLiteral("%1 %2").arg(at).arg(retry.next(missing, at));
        } else {
            retry.finished(quint16(parts.at(2).toUInt()), what == "set", at);
        }
    }
    return answers;
}

} // namespace

class TestForwardRetry : public QObject
{
    Q_OBJECT

private slots:
    void retry_data();
    void retry();
};

void TestForwardRetry::retry_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("answers");

    QTest::newRow("none missing") << "0 next" << QStringList { "0 0" };
    QTest::newRow("the first missing, in order")
            << "0 next 54346 54347" << QStringList { "0 54346" };
    QTest::newRow("one put back, the next one")
            << "0 next 54345 54346, 500 set 54345, 1000 next 54346" << QStringList { "0 54345", "1000 54346" };
    // A port that Windows reserves: tried once a minute, not at every check, and the
    // others are put back meanwhile.
    QTest::newRow("a failing port is passed over")
            << "0 next 54345 54346 54347, 100 fail 54345, 1000 next 54345 54346 54347, 1100 set 54346,"
               " 2000 next 54345 54347, 2100 set 54347, 3000 next 54345, 30000 next 54345"
            << QStringList { "0 54345", "1000 54346", "2000 54347", "3000 0", "30000 0" };
    QTest::newRow("left for a minute, then tried again")
            << "0 fail 54346, 59999 next 54346, 60000 next 54346" << QStringList { "59999 0", "60000 54346" };
    QTest::newRow("failing again: another minute")
            << "0 fail 54346, 60000 next 54346, 60100 fail 54346, 61000 next 54346, 120099 next 54346,"
               " 120100 next 54346"
            << QStringList { "60000 54346", "61000 0", "120099 0", "120100 54346" };
    // Set by the setup pass meanwhile, or freed: a later loss is put back at once.
    QTest::newRow("set after a failure: no longer left alone")
            << "0 fail 54347, 1000 set 54347, 2000 next 54347" << QStringList { "2000 54347" };
    // The setup pass after a replug sets every forward: a failure of before no longer counts.
    QTest::newRow("standing again after a failure: forgotten")
            << "0 fail 54345, 1000 next 54346, 2000 next 54345" << QStringList { "1000 54346", "2000 54345" };
    QTest::newRow("still missing: remembered")
            << "0 fail 54345, 1000 next 54345 54346, 2000 next 54345" << QStringList { "1000 54346", "2000 0" };
    QTest::newRow("every port failing")
            << "0 fail 54345, 0 fail 54346, 0 fail 54347, 1000 next 54345 54346 54347"
            << QStringList { "1000 0" };
    QTest::newRow("each port its own minute")
            << "0 fail 54345, 30000 fail 54346, 60000 next 54345 54346, 60000 fail 54345, 89999 next 54345 54346,"
               " 90000 next 54345 54346"
            << QStringList { "60000 54345", "89999 0", "90000 54346" };
}

void TestForwardRetry::retry()
{
    QFETCH(QString, script);
    QFETCH(QStringList, answers);
    QCOMPARE(run(script), answers);
}

QTEST_APPLESS_MAIN(TestForwardRetry)
#include "tst_forwardretry.moc"
