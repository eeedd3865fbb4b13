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
    void awaitsAuthorization_data();
    void awaitsAuthorization();
    void listsRelayRule_data();
    void listsRelayRule();
    void deviceReportLength_data();
    void deviceReportLength();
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

void TestAdbOutput::awaitsAuthorization_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("awaits");

    QTest::newRow("none") << "List of devices attached\n\n" << false;
    QTest::newRow("unauthorized beside a ghost")
            << "List of devices attached\nemulator-5562\toffline\nR58M12ABCDE\tunauthorized\n\n" << true;
    QTest::newRow("authorizing, Windows line ends")
            << "List of devices attached\r\nR58M12ABCDE\tauthorizing\r\n\r\n" << true;
    QTest::newRow("ready and offline only")
            << "List of devices attached\nR58M12ABCDE\tdevice\nemulator-5562\toffline\n\n" << false;
    QTest::newRow("no permissions") << "List of devices attached\nX2\tno permissions\n\n" << false;
}

void TestAdbOutput::awaitsAuthorization()
{
    QFETCH(QString, output);
    QFETCH(bool, awaits);

    QCOMPARE(::awaitsAuthorization(output), awaits);
}

void TestAdbOutput::listsRelayRule_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("listed");

    // adbd names its listeners "(reverse)"; older ones give the USB function's name.
    QTest::newRow("ours alone") << "(reverse) localabstract:gnirehtet tcp:31416\n" << true;
    QTest::newRow("ours among others")
            << "(reverse) tcp:8081 tcp:8081\n(reverse) localabstract:gnirehtet tcp:31416\n"
               "(reverse) localabstract:chrome_devtools tcp:9222\n"
            << true;
    QTest::newRow("only foreign ones")
            << "(reverse) tcp:8081 tcp:8081\n(reverse) localabstract:other tcp:31416\n" << false;
    QTest::newRow("ours pointing at another port") << "(reverse) localabstract:gnirehtet tcp:31417\n" << false;
    QTest::newRow("ours pointing at a longer port") << "(reverse) localabstract:gnirehtet tcp:314160\n" << false;
    QTest::newRow("CR LF line ends")
            << "UsbFfs tcp:8081 tcp:8081\r\nUsbFfs localabstract:gnirehtet tcp:31416\r\n" << true;
    QTest::newRow("without a line end") << "(reverse) localabstract:gnirehtet tcp:31416" << true;
    QTest::newRow("two rules run together")
            << "(reverse) tcp:8081 tcp:8081(reverse) localabstract:gnirehtet tcp:31416" << false;
    QTest::newRow("nothing") << "" << false;
}

void TestAdbOutput::listsRelayRule()
{
    QFETCH(QString, output);
    QFETCH(bool, listed);

    QCOMPARE(::listsRelayRule(output), listed);
}

void TestAdbOutput::deviceReportLength_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<int>("length");

    QTest::newRow("no device") << QByteArray("0000") << 4;
    QTest::newRow("one device") << QByteArray("0013R58M12ABCDE\tdevice\n") << 23;
    QTest::newRow("two reports") << QByteArray("00000013R58M12ABCDE\tdevice\n") << 4;
    QTest::newRow("lower-case hex, more behind")
            << QByteArray("001d127.0.0.1:40001\tunauthorized\n0000") << 33;
    QTest::newRow("length only in part") << QByteArray("00") << 0;
    QTest::newRow("list only in part") << QByteArray("0012R58M12") << 0;
    QTest::newRow("nothing") << QByteArray() << 0;
    QTest::newRow("no length") << QByteArray("* daemon started successfully\n") << -1;
    QTest::newRow("signed length") << QByteArray("-001") << -1;
}

void TestAdbOutput::deviceReportLength()
{
    QFETCH(QByteArray, output);
    QFETCH(int, length);

    QCOMPARE(::deviceReportLength(output), length);
}

QTEST_APPLESS_MAIN(TestAdbOutput)
#include "tst_adboutput.moc"
