// Reading adb's own words: why a command failed, and which devices are ready.

#include "process/adboutput.h"

#include <QtTest>

Q_DECLARE_METATYPE(AdbError)

class TestAdbOutput : public QObject
{
    Q_OBJECT

private slots:
    void errorFromText_data();
    void errorFromText();
    void readyDevices_data();
    void readyDevices();
};

void TestAdbOutput::errorFromText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<AdbError>("error");

    // As Debian's adb 29.0.6 prints them.
    QTest::newRow("no device") << "error: no devices/emulators found\n" << AdbError::NoDevice;
    QTest::newRow("offline") << "error: device offline\n" << AdbError::DeviceOffline;
    QTest::newRow("unauthorized")
            << "error: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n"
               "Try 'adb kill-server' if that seems wrong.\nOtherwise check for a confirmation dialog on your device.\n"
            << AdbError::Unauthorized;
    QTest::newRow("authorizing") << "error: device still authorizing\n" << AdbError::StillAuthorizing;
    QTest::newRow("several") << "error: more than one device/emulator\n" << AdbError::SeveralDevices;
    QTest::newRow("chosen device gone") << "error: device '127.0.0.1:40123' not found\n" << AdbError::SerialNotFound;
    // A server started by this very command says so first.
    QTest::newRow("after a server start")
            << "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"
               "error: no devices/emulators found\n"
            << AdbError::NoDevice;
    QTest::newRow("Windows line ends") << "error: device offline\r\n" << AdbError::DeviceOffline;
    QTest::newRow("still connecting") << "error: device still connecting\n" << AdbError::Unknown;
    QTest::newRow("other words") << "adb: error: failed to read response\n" << AdbError::Unknown;
    QTest::newRow("nothing") << "" << AdbError::Unknown;
}

void TestAdbOutput::errorFromText()
{
    QFETCH(QString, text);
    QFETCH(AdbError, error);

    QCOMPARE(adbErrorFromText(text), error);
}

void TestAdbOutput::readyDevices_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QStringList>("serials");

    QTest::newRow("none") << "List of devices attached\n\n" << QStringList();
    QTest::newRow("one") << "List of devices attached\nR58M12ABCDE\tdevice\n\n" << QStringList { "R58M12ABCDE" };
    QTest::newRow("ghost beside the terminal")
            << "List of devices attached\n127.0.0.1:40001\tdevice\nemulator-5562\toffline\n\n"
            << QStringList { "127.0.0.1:40001" };
    QTest::newRow("two ready")
            << "List of devices attached\nemulator-5554\tdevice\nR58M12ABCDE\tdevice\n\n"
            << QStringList { "emulator-5554", "R58M12ABCDE" };
    QTest::newRow("waiting for the user")
            << "List of devices attached\nR58M12ABCDE\tunauthorized\nX1\tauthorizing\nX2\tno permissions\n\n"
            << QStringList();
    QTest::newRow("Windows line ends, server start")
            << "* daemon not running; starting now at tcp:5037\r\n* daemon started successfully\r\n"
               "List of devices attached\r\nR58M12ABCDE\tdevice\r\n\r\n"
            << QStringList { "R58M12ABCDE" };
}

void TestAdbOutput::readyDevices()
{
    QFETCH(QString, output);
    QFETCH(QStringList, serials);

    QCOMPARE(::readyDevices(output), serials);
}

QTEST_APPLESS_MAIN(TestAdbOutput)
#include "tst_adboutput.moc"
