// Reading adb's own words: why a command failed, and which devices are ready; the texts
// for the server port held by others are measured again with the real adb.

#include "process/adboutput.h"

#ifdef PORTHOLDER_PATH
#include "adbharness.h"
#endif

#include <QProcess>
#include <QtTest>

// Lets AdbError travel through QVariant, which addColumn and QFETCH use to store and fetch a row's
// values.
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
    void trackedSerials_data();
    void trackedSerials();
#ifdef PORTHOLDER_PATH
    // Declared and defined under the same macro: without PORTHOLDER_PATH there is no holder
    // program to start, and the remaining tests run on fixed texts alone.
    void serverPortHeld_data();
    void serverPortHeld();
#endif
};

void TestAdbOutput::errorFromText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<AdbError>("error");

    // As Debian's adb 29.0.6 prints them.
    QTest::newRow("no device") << "error: no devices/emulators found\n" << AdbError::NoDevice;
    QTest::newRow("offline") << "error: device offline\n" << AdbError::DeviceOffline;
    // The advice after the first line mentions 'adb kill-server'; it must not be mistaken for the
    // notice that a server of another version is being killed.
    QTest::newRow("unauthorized")
            << "error: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n"
               "Try 'adb kill-server' if that seems wrong.\nOtherwise check for a confirmation dialog on your device.\n"
            << AdbError::Unauthorized;
    QTest::newRow("authorizing") << "error: device still authorizing\n" << AdbError::StillAuthorizing;
    QTest::newRow("several") << "error: more than one device/emulator\n" << AdbError::SeveralDevices;
    // The serial inside the quotes differs from device to device and may hold a colon, so
    // recognition cannot depend on it.
    QTest::newRow("chosen device gone") << "error: device '127.0.0.1:40123' not found\n" << AdbError::SerialNotFound;
    // A server started by this very command says so first.
    QTest::newRow("after a server start")
            << "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"
               "error: no devices/emulators found\n"
            << AdbError::NoDevice;
    QTest::newRow("Windows line ends") << "error: device offline\r\n" << AdbError::DeviceOffline;
    // Another program's adb of version 31 holds the server port; this client kills it,
    // starts its own server and finds no device on it.
    QTest::newRow("server of another version")
            << "adb server version (31) doesn't match this client (41); killing...\n"
               "* daemon started successfully\nerror: no devices/emulators found\n"
            << AdbError::OtherServerVersion;
    // Two known messages stand in this text, and the version notice wins over the "no devices"
    // line after it. In "after a server start" the lines before the error are only news, and
    // NoDevice stays the answer.
    QTest::newRow("server of another version, Windows line ends")
            << "adb server version (40) doesn't match this client (41); killing...\r\n"
               "* daemon started successfully\r\nerror: no devices/emulators found\r\n"
            << AdbError::OtherServerVersion;
    // A program that is not adb holds the server port and resets every connection,
    // after the request (as most do) or before it.
    QTest::newRow("port held, reset after the request")
            << "error: protocol fault (couldn't read status): Connection reset by peer\n"
            << AdbError::ServerPortHeld;
    // The same fault as above behind another prefix: the words about the protocol fault decide,
    // not how the line begins.
    QTest::newRow("port held, adb devices")
            << "adb: failed to check server version: protocol fault (couldn't read status): "
               "Connection reset by peer\n"
            << AdbError::ServerPortHeld;
    QTest::newRow("port held, forward")
            << "adb: error: protocol fault (couldn't read status): Connection reset by peer\n"
            << AdbError::ServerPortHeld;
    // Here the words "protocol fault" are missing altogether, so this wording has to be known
    // separately.
    QTest::newRow("port held, reset before the request")
            << "error: write failure during connection: Connection reset by peer\n"
            << AdbError::ServerPortHeld;
    // Close to "device still authorizing" in its wording, but it must not be read as that.
    QTest::newRow("still connecting") << "error: device still connecting\n" << AdbError::Unknown;
    // The prefix "adb: error:" also opens the forward row's text, so on its own it must not mean a
    // held port.
    QTest::newRow("other words") << "adb: error: failed to read response\n" << AdbError::Unknown;
    QTest::newRow("nothing") << "" << AdbError::Unknown;
}

void TestAdbOutput::errorFromText()
{
    QFETCH(QString, text);
    QFETCH(AdbError, error);

    QCOMPARE(adbErrorFromText(text), error);
}

// Only a serial whose state is exactly "device" is ready. The lists are compared in order, so
// serials must come out in the order adb printed them.
void TestAdbOutput::readyDevices_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QStringList>("serials");

    // The heading contains the word "devices" and must still not count as an entry.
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
    // The two daemon lines before the heading must be skipped, and the CR must not stay on the
    // state, or "device" would no longer match.
    QTest::newRow("Windows line ends, server start")
            << "* daemon not running; starting now at tcp:5037\r\n* daemon started successfully\r\n"
               "List of devices attached\r\nR58M12ABCDE\tdevice\r\n\r\n"
            << QStringList { "R58M12ABCDE" };
}

void TestAdbOutput::readyDevices()
{
    QFETCH(QString, output);
    QFETCH(QStringList, serials);

    // The leading :: is needed: inside the class the plain name finds this slot, which takes no
    // arguments, and hides the function under test.
    QCOMPARE(::readyDevices(output), serials);
}

void TestAdbOutput::awaitsAuthorization_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("awaits");

    QTest::newRow("none") << "List of devices attached\n\n" << false;
    // One waiting device is enough, whatever the state of the others and wherever it stands in the
    // list.
    QTest::newRow("unauthorized beside a ghost")
            << "List of devices attached\nemulator-5562\toffline\nR58M12ABCDE\tunauthorized\n\n" << true;
    QTest::newRow("authorizing, Windows line ends")
            << "List of devices attached\r\nR58M12ABCDE\tauthorizing\r\n\r\n" << true;
    QTest::newRow("ready and offline only")
            << "List of devices attached\nR58M12ABCDE\tdevice\nemulator-5562\toffline\n\n" << false;
    // "no permissions" also keeps a device from being ready, but it is not a wait for the user's
    // consent on the device.
    QTest::newRow("no permissions") << "List of devices attached\nX2\tno permissions\n\n" << false;
}

void TestAdbOutput::awaitsAuthorization()
{
    QFETCH(QString, output);
    QFETCH(bool, awaits);

    QCOMPARE(::awaitsAuthorization(output), awaits);
}

// A report is four hex digits giving the length of what follows, then one line per device. For
// example 0013 is 19 bytes: 11 for R58M12ABCDE, 1 for the tab, 6 for "device" and 1 for the line
// end. Each row gives the bytes read, the reports taken from them and the bytes that must stay in
// the buffer.
void TestAdbOutput::trackedSerials_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QList<QStringList>>("reports");  // each whole one's serials
    QTest::addColumn<QByteArray>("left");             // what waits for more

    using Reports = QList<QStringList>;
    const QStringList terminal { "R58M12ABCDE" };
    QTest::newRow("nothing") << QByteArray() << Reports() << QByteArray();
    // A length of zero is a whole report saying that no device is left: one empty list, unlike the
    // row above, where no report has come at all.
    QTest::newRow("no device") << QByteArray("0000") << Reports { {} } << QByteArray();
    QTest::newRow("one") << QByteArray("0013R58M12ABCDE\tdevice\n") << Reports { terminal } << QByteArray();
    // The state is not looked at here, in contrast to readyDevices: an unauthorized device is
    // plugged in too.
    QTest::newRow("waiting for the user, listed all the same")
            << QByteArray("0019R58M12ABCDE\tunauthorized\n") << Reports { terminal } << QByteArray();
    // A replug within one read is still two reports.
    QTest::newRow("gone and back in one read") << QByteArray("00000013R58M12ABCDE\tdevice\n")
                                               << Reports { {}, terminal } << QByteArray();
    // The length stays in the buffer along with the unfinished text, so that the next read can
    // simply be appended and the report taken from its start.
    QTest::newRow("half a report waits") << QByteArray("0013R58M12") << Reports() << QByteArray("0013R58M12");
    // 000a is 10 bytes, exactly "X1", the tab, "device" and the line end; the next length begins
    // right after them.
    QTest::newRow("a whole one, then half")
            << QByteArray("000aX1\tdevice\n0013R58") << Reports { { "X1" } } << QByteArray("0013R58");
    // Windows' adb writes "\r\n" where the length counts "\n".
    QTest::newRow("Windows line ends") << QByteArray("0013R58M12ABCDE\tdevice\r\n000aX2\tdevice\r\n")
                                       << Reports { terminal, { "X2" } } << QByteArray();
    // A read that ends between the CR and the LF: the report waits for its LF, so that the
    // next one does not start with it.
    QTest::newRow("Windows line end split between reads")
            << QByteArray("0013R58M12ABCDE\tdevice\r") << Reports() << QByteArray("0013R58M12ABCDE\tdevice\r");
    // One length covers both lines: 9 bytes for A and 15 for B make 24, hex 18.
    QTest::newRow("two devices") << QByteArray("0018A\tdevice\nB\tunauthorized\n") << Reports { { "A", "B" } }
                                 << QByteArray();
    // Where no length can be read, nothing tells where the next report begins, so the whole buffer
    // is dropped instead of being kept for more.
    QTest::newRow("out of step") << QByteArray("zz\tdevice\n") << Reports() << QByteArray();
}

// adb's server reports each change of its device list: plug-ins and unplugs are read from it.
void TestAdbOutput::trackedSerials()
{
    QFETCH(QByteArray, output);
    QFETCH(QList<QStringList>, reports);
    QFETCH(QByteArray, left);

    // A copy to work on, since takeTrackedSerials removes what it has read from the buffer it is
    // given.
    QByteArray buffer = output;
    QCOMPARE(takeTrackedSerials(&buffer), reports);
    // Holds only after the call in the line above, which leaves just the unfinished rest.
    QCOMPARE(buffer, left);
}

// The rule counts as listed when a line has both our socket name and port 31416; what stands
// before them in the line does not matter.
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
    // The second rule leads to our port from another socket name, so a search for the port alone
    // would wrongly find it.
    QTest::newRow("only foreign ones")
            << "(reverse) tcp:8081 tcp:8081\n(reverse) localabstract:other tcp:31416\n" << false;
    QTest::newRow("ours pointing at another port") << "(reverse) localabstract:gnirehtet tcp:31417\n" << false;
    // 314160 begins with 31416: the port has to be compared up to its end.
    QTest::newRow("ours pointing at a longer port") << "(reverse) localabstract:gnirehtet tcp:314160\n" << false;
    QTest::newRow("CR LF line ends")
            << "UsbFfs tcp:8081 tcp:8081\r\nUsbFfs localabstract:gnirehtet tcp:31416\r\n" << true;
    QTest::newRow("without a line end") << "(reverse) localabstract:gnirehtet tcp:31416" << true;
    // Our rule's text is there in full, but glued to the end of another rule instead of on a line
    // of its own, so it does not count.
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

#ifdef PORTHOLDER_PATH

// The holder column has the arguments that tell the holder program how to behave; the port is
// added in the test, since it is picked anew for each row.
void TestAdbOutput::serverPortHeld_data()
{
    QTest::addColumn<QStringList>("holder");
    QTest::addColumn<QString>("command");
    QTest::addColumn<AdbError>("error");

    QTest::newRow("reset, list") << QStringList { "reset" } << "reverse --list" << AdbError::ServerPortHeld;
    QTest::newRow("reset, devices") << QStringList { "reset" } << "devices" << AdbError::ServerPortHeld;
    // The command is split at spaces before it is run, so no single argument in this column may
    // contain one.
    QTest::newRow("reset, rule") << QStringList { "reset" } << "reverse localabstract:gnirehtet tcp:31416"
                                 << AdbError::ServerPortHeld;
    QTest::newRow("adb 31, list") << QStringList { "adb", "31" } << "reverse --list"
                                  << AdbError::OtherServerVersion;
    // Never answered, adb waits for good: the program's own time bound ends it.
    QTest::newRow("silent, list") << QStringList { "silent" } << "reverse --list" << AdbError::Unknown;
}

// Puts the holder on a free port, runs the real adb against that port and checks that its error
// text is read as the row says. This ties the fixed texts of errorFromText_data to what the
// installed adb prints.
void TestAdbOutput::serverPortHeld()
{
    QFETCH(QStringList, holder);
    QFETCH(QString, command);
    QFETCH(AdbError, error);

    // Declared before adb and so destroyed after it: the folder is removed only when the object
    // using it is gone.
    QTemporaryDir home;
    RealAdb adb(freeLoopbackPort());
    adb.setHome(home.path());
    QProcess holderProcess;
    // The port goes last, after the mode, for example "adb 31 PORT".
    holderProcess.start(PORTHOLDER_PATH, holder << QString::number(adb.serverPort()));
    // The holder's first output is the sign to go on. If adb ran earlier, it could find the port
    // still free and start a server of its own there.
    QVERIFY(holderProcess.waitForReadyRead(5000));

    const RealAdb::Result result = adb.run(command.split(' '), 3000);
    // The holder is stopped and adb's server ended before anything is checked, because a failing
    // QVERIFY or QCOMPARE returns at once and would skip the cleanup. The server needs ending too:
    // against the holder of version 31, adb starts one that outlives the command.
    holderProcess.kill();
    holderProcess.waitForFinished();
    adb.killServer();

    const QString text = QString::fromUtf8(result.err);
    // In this table Unknown stands for a command that never ends, so the check is that the 3000 ms
    // ran out, and there is no error text to read.
    if (error == AdbError::Unknown) {
        QVERIFY2(!result.finished, qPrintable(text));
        return;
    }
    // Only a command that ended by itself with exit code 1 has a text worth reading; adb's words
    // are shown if this fails.
    QVERIFY2(result.finished && result.exitCode == 1, qPrintable(text));
    QCOMPARE(adbErrorFromText(text), error);
}

#endif

// Creates a QCoreApplication without any GUI, so the tests run without a display.
QTEST_GUILESS_MAIN(TestAdbOutput)
#include "tst_adboutput.moc"
