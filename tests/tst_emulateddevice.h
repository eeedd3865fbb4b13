#ifndef TST_EMULATEDDEVICE_H
#define TST_EMULATEDDEVICE_H

// The emulated device against Debian's real adb client and server: whatever the
// end-to-end tests learn through it holds only if real adb takes it for a device.
// Also pins down adb's behaviours that the product depends on.
// One test program over two files: tst_emulateddevice.cpp (adb's services through the
// device, its shell included) and tst_emulateddevice_states.cpp (unplugged, replugged, hung, unauthorized, a ghost).

#include "adbharness.h"
#include "emulateddevice.h"
#include "testsupport.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

inline QByteArray pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

// A host-side service that answers every byte it gets, prefixed once with "echo:".
class HostEcho : public QObject
{
public:
    HostEcho()
    {
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                socket->write("echo:");
                connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->write(socket->readAll()); });
            }
        });
    }
    quint16 port() const { return server.serverPort(); }

    QTcpServer server;
};

// A server of the test's own, for a list of devices of its own; stopped at the end.
class OwnAdb : public RealAdb
{
public:
    explicit OwnAdb(const QString &home)
        : RealAdb(freeLoopbackPort())
    {
        setHome(home);
        // Started now, so that no device picks the port meanwhile.
        run({ "start-server" });
    }
    ~OwnAdb() { killServer(); }
};

inline const QByteArray kUnauthorized = "error: device unauthorized.\n"
                                 "This adb server's $ADB_VENDOR_KEYS is not set\n"
                                 "Try 'adb kill-server' if that seems wrong.\n"
                                 "Otherwise check for a confirmation dialog on your device.\n";

// How the terminal stands to the tunnel app's VPN, beside a stock one: its consent (an app-op)
// never given or set to ignore, a shell that may not manage app-ops, an Android without the
// appops command, another app's always-on VPN with or without lockdown.
enum class TerminalVpn { Stock, NeverGiven, Ignored, NoRight, NoAppOps, AlwaysOnOther, Lockdown };
Q_DECLARE_METATYPE(TerminalVpn)

class TestEmulatedDevice : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void adbListsTheDevice();
    void reverseService_data();
    void reverseService();
    void shellService_data();
    void shellService();
    void hungShellAnswersNothing();
    void startWithoutConsentWaitsForTheTap();
    void anotherAlwaysOnVpnRefusesStartsSilently();
    void forwardCarriesBytesToTheDeviceEcho();
    void reverseConnectionReachesTheHost();
    void reverseConnectionFailsCleanly();
    void unpluggedDeviceFailsAdbCommands();
    void replugging_data();
    void replugging();
    void hungDeviceStaysListedAndAnswersNothing();
    void unauthorizedUntilTheUserAllows();
    void ghostEntryBesideAGoodDevice();

private:
    QString home() const { return temp.filePath("home"); }
    QString connectDevice();
    QStringList listedRules();
    QString reconnect();
    void setTerminalVpn(TerminalVpn vpn);

    TempLocation temp;
    EmulatedDevice device;
    RealAdb adb { freeLoopbackPort() };
};

#endif // TST_EMULATEDDEVICE_H
