#ifndef PRIVATESYSTEMBUS_H
#define PRIVATESYSTEMBUS_H

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A D-Bus bus of the test's own in the system bus's place: dbus-daemon on a socket in a
// private folder, named by DBUS_SYSTEM_BUS_ADDRESS for the life of the object. On it, when
// asked, the stand-in NetworkManager (support/networkmanager) with a settable Connectivity.
// Qt keeps a program's first system bus connection: make the bus before the first reader.
class PrivateSystemBus
{
public:
    // networkManager: the stand-in's program file.
    explicit PrivateSystemBus(const QString &networkManager);
    ~PrivateSystemBus();

    // Empty once the bus runs; otherwise why it does not (dbus-daemon missing, ...).
    QString failure() const { return error; }
    QString address() const { return busAddress; }

    // Connectivity as NetworkManager numbers it: 1 none, 2 portal, 3 limited, 4 full; the
    // DNS servers that its DnsManager names.
    bool startNetworkManager(uint connectivity, const QStringList &nameservers = {});
    bool setConnectivity(uint connectivity);
    // As a PC that changed network: NetworkManager's DNS servers are these from now on.
    bool setNameservers(const QStringList &nameservers);
    void stopNetworkManager();

private:
    Q_DISABLE_COPY(PrivateSystemBus)

    bool readLine(QProcess &process, const QByteArray &expected);

    QString networkManagerProgram;
    QTemporaryDir folder;
    QProcess daemon;
    QProcess networkManager;
    QString busAddress;
    QString error;
    QByteArray previousAddress;
    bool hadPreviousAddress;
};

#endif // PRIVATESYSTEMBUS_H
