// Stand-in NetworkManager for the tests, on the bus that DBUS_SYSTEM_BUS_ADDRESS names:
//     networkmanager CONNECTIVITY [NAMESERVER,...]
// It owns org.freedesktop.NetworkManager and exports /org/freedesktop/NetworkManager with the
// properties Connectivity (0 unknown, 1 none, 2 portal, 3 limited, 4 full) and State, and
// /org/freedesktop/NetworkManager/DnsManager with Configuration (aa{sv}: one entry, for
// "eth0", whose "nameservers" are the ones given), readable through
// org.freedesktop.DBus.Properties. Each line on standard input sets Connectivity to its
// number and sends PropertiesChanged, as NetworkManager does; each is answered with "set N".
// A line "dns A,B" sets the nameservers instead (PropertiesChanged of the DnsManager),
// answered with "dns A,B".
// "ready" on standard output says that the name is owned. Ends at the end of its input.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QSocketNotifier>

#include <unistd.h>

#include <cstdio>

namespace {

const char *const interfaceName = "org.freedesktop.NetworkManager";
const char *const objectPath = "/org/freedesktop/NetworkManager";

} // namespace

// Qt answers property reads from the Q_PROPERTY getters, but does not announce changes by itself,
// so the setter builds that signal by hand. The interface name in Q_CLASSINFO has to stay equal to
// interfaceName, or the signal would speak of another interface than the one exported.
class NetworkManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.NetworkManager")
    Q_PROPERTY(uint Connectivity READ connectivity)
    Q_PROPERTY(uint State READ state)

public:
    explicit NetworkManager(uint connectivity)
        : value(connectivity)
    {
    }

    uint connectivity() const { return value; }
    // 70: connected globally, 60: to the site only; 20: disconnected.
    uint state() const { return value == 4 ? 70 : value > 1 ? 60 : 20; }

    // Stores the value before building the signal, because state() is derived from it: 4 announces
    // State 70, 3 announces 60 and 1 announces 20. A client that reads the property back on the
    // signal also finds the new value. The signal goes out even when the number is the same as
    // before.
    void setConnectivity(uint connectivity)
    {
        value = connectivity;
        QDBusMessage changed = QDBusMessage::createSignal(QLatin1String(objectPath),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("PropertiesChanged"));
        // The signal's three arguments in their fixed order: the interface, the changed properties
        // with their values, and the names of properties changed without a value, of which there
        // are none.
        changed << QLatin1String(interfaceName)
                << QVariantMap { { QStringLiteral("Connectivity"), QVariant::fromValue(value) },
                                 { QStringLiteral("State"), QVariant::fromValue(state()) } }
                << QStringList();
        QDBusConnection::systemBus().send(changed);
    }

private:
    uint value;
};

using DnsConfiguration = QList<QVariantMap>;

// Works like the class above for the DnsManager object: reads go through the getters, and
// setNameservers sends the change signal itself.
class DnsManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.NetworkManager.DnsManager")
    Q_PROPERTY(QList<QVariantMap> Configuration READ configuration)
    Q_PROPERTY(QString Mode READ mode)

public:
    explicit DnsManager(const QStringList &nameservers)
        : nameservers(nameservers)
    {
    }

    DnsConfiguration configuration() const
    {
        // Without nameservers the list has no entry at all, rather than an entry for eth0 with an
        // empty server list.
        if (nameservers.isEmpty())
            return {};
        return { QVariantMap { { QStringLiteral("nameservers"), nameservers },
                               { QStringLiteral("interface"), QStringLiteral("eth0") },
                               { QStringLiteral("priority"), 100 },
                               { QStringLiteral("vpn"), false } } };
    }
    QString mode() const { return QStringLiteral("default"); }

    void setNameservers(const QStringList &servers)
    {
        nameservers = servers;
        // The path must match the one that main registers this object under, since clients match
        // the signal by it.
        QDBusMessage changed = QDBusMessage::createSignal(QLatin1String(objectPath) + QLatin1String("/DnsManager"),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("PropertiesChanged"));
        changed << QStringLiteral("org.freedesktop.NetworkManager.DnsManager")
                << QVariantMap { { QStringLiteral("Configuration"), QVariant::fromValue(configuration()) } }
                << QStringList();
        QDBusConnection::systemBus().send(changed);
    }

private:
    QStringList nameservers;
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s CONNECTIVITY [NAMESERVER,...]\n", argv[0]);
        return 2;
    }
    // Qt can marshal a list of maps only once its type is registered, so this comes before the
    // object with Configuration is exported.
    qDBusRegisterMetaType<DnsConfiguration>();
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "networkmanager: no bus: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    // Text that is not a number becomes 0.
    NetworkManager manager(QByteArray(argv[1]).toUInt());
    DnsManager dns(argc == 3 ? QString::fromLocal8Bit(argv[2]).split(QLatin1Char(','), Qt::SkipEmptyParts)
                             : QStringList());
    // The name is claimed last, and only if both objects are in place, so a client that sees the
    // name appear can read the properties at once.
    if (!bus.registerObject(QLatin1String(objectPath), &manager, QDBusConnection::ExportAllProperties)
            || !bus.registerObject(QLatin1String(objectPath) + QLatin1String("/DnsManager"), &dns,
                                   QDBusConnection::ExportAllProperties)
            || !bus.registerService(QLatin1String(interfaceName))) {
        std::fprintf(stderr, "networkmanager: cannot own the name: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    std::printf("ready\n");
    // Standard output is block buffered when it is a pipe, so without a flush the waiting parent
    // would not see the line. The answers below are flushed for the same reason.
    std::fflush(stdout);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    // Runs in the event loop's thread, as the property reads do, so the two objects need no
    // locking.
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // Zero is the end of the input and a negative count a failed read; both end the program.
        if (got <= 0) {
            app.quit();
            return;
        }
        // One read can bring several lines or only part of one. With "3\n4\ndn" the loop handles 3
        // and 4, and "dn" waits here for the rest.
        pending.append(buffer, int(got));
        // The handled line is removed in the loop's last clause, so that the continue below drops
        // its line too.
        for (int end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1)) {
            const QByteArray line = pending.left(end).trimmed();
            if (line.startsWith("dns ")) {
                dns.setNameservers(QString::fromLatin1(line.mid(4)).split(QLatin1Char(','), Qt::SkipEmptyParts));
                // Answered after the signal has been sent, so a parent that waits for this line
                // knows the change was announced.
                std::printf("%s\n", line.constData());
                std::fflush(stdout);
                continue;
            }
            const uint connectivity = pending.left(end).trimmed().toUInt();
            manager.setConnectivity(connectivity);
            std::printf("set %u\n", connectivity);
            std::fflush(stdout);
        }
    });
    return app.exec();
}

#include "main.moc"
