// The PC's connectivity and DNS servers from NetworkManager on the system bus, which tells of
// each change; where NetworkManager is not there, the DNS servers of /etc/resolv.conf.

#include "system/pcinternet.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QTimer>
#include <QUrl>

#include <unistd.h>

#include <memory>

namespace {

const QString service = QStringLiteral("org.freedesktop.NetworkManager");
const QString objectPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString dnsPath = QStringLiteral("/org/freedesktop/NetworkManager/DnsManager");
const QString dnsInterface = QStringLiteral("org.freedesktop.NetworkManager.DnsManager");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
// Qt's connecting waits for the bus without a bound: a bus that takes the connection and
// never answers would hold the program at its start and again at its end.
const int busAnswerMs = 1000;
const int callTimeoutMs = 2000;

// The socket file of the system bus, as libdbus reads its address; empty for other transports.
QString systemBusSocket()
{
    const QString address = qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS")
            ? qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS")
            : QStringLiteral("unix:path=/var/run/dbus/system_bus_socket");
    for (const QString &entry : address.split(QLatin1Char(';'))) {
        if (!entry.startsWith(QLatin1String("unix:")))
            continue;
        for (const QString &key : entry.mid(5).split(QLatin1Char(','))) {
            if (key.startsWith(QLatin1String("path=")))
                return QUrl::fromPercentEncoding(key.mid(5).toUtf8());
        }
    }
    return QString();
}

// The bus's Hello call, the first message of every connection, marshalled by hand: a bus that
// takes AUTH and then answers no message would hold Qt's own connecting for libdbus's 25 s.
QByteArray helloMessage()
{
    QByteArray fields;
    const auto align = [](QByteArray &bytes, int to) {
        while (bytes.size() % to)
            bytes.append('\0');
    };
    const auto field = [&](char code, char type, const QByteArray &value) {
        align(fields, 8);
        fields.append(code).append('\1').append(type).append('\0');
        const quint32 size = quint32(value.size());
        fields.append(reinterpret_cast<const char *>(&size), 4).append(value).append('\0');
    };
    field(1, 'o', "/org/freedesktop/DBus");
    field(2, 's', "org.freedesktop.DBus");
    field(3, 's', "Hello");
    field(6, 's', "org.freedesktop.DBus");
    const quint32 header[] = { 0, 1, quint32(fields.size()) };  // body length, serial, fields' length
    QByteArray message("l\1\0\1", 4);
    message.append(reinterpret_cast<const char *>(header), sizeof header).append(fields);
    align(message, 8);
    return message;
}

QStringList resolvConfServers()
{
    QFile file(QStringLiteral("/etc/resolv.conf"));
    // A resolv.conf is a few lines; a bound keeps a strange file from costing anything.
    return file.open(QIODevice::ReadOnly) ? nameserversFromResolvConf(file.read(64 * 1024)) : QStringList();
}

// NetworkManager's DNS configuration (aa{sv}): each entry's "nameservers", in its order.
QStringList nameserversFromConfiguration(const QVariant &configuration)
{
    QStringList servers;
    if (!configuration.canConvert<QDBusArgument>())
        return servers;
    const QDBusArgument entries = configuration.value<QDBusArgument>();
    if (entries.currentType() != QDBusArgument::ArrayType)
        return servers;
    entries.beginArray();
    while (!entries.atEnd()) {
        QVariantMap entry;
        entries >> entry;
        servers << entry.value(QStringLiteral("nameservers")).toStringList();
    }
    entries.endArray();
    return servers;
}

// Said in words: Qt's own text for a missing socket file is "Invalid name".
QString busFailure(QLocalSocket::LocalSocketError error, const QString &socket)
{
    const QString path = QDir::toNativeSeparators(socket);
    switch (error) {
    case QLocalSocket::ServerNotFoundError:
        return QStringLiteral("системной шины нет (нет файла %1)").arg(path);
    case QLocalSocket::ConnectionRefusedError:
        return QStringLiteral("системной шины нет (%1 не принимает соединений)").arg(path);
    case QLocalSocket::SocketAccessError:
        return QStringLiteral("системная шина недоступна (нет прав на %1)").arg(path);
    default:
        return QStringLiteral("системная шина недоступна (%1: ошибка %2)").arg(path).arg(int(error));
    }
}

} // namespace

class PcInternetReader : public QObject
{
    Q_OBJECT

public:
    explicit PcInternetReader(PcInternet *owner);

    void readDns();

private slots:
    void propertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);
    void dnsChanged() { readDns(); }

private:
    void probeBus(const QString &socket);
    void watch();
    void read();

    PcInternet *owner;
    bool onBus = false;  // the bus answered: NetworkManager may be asked
};

PcInternetReader::PcInternetReader(PcInternet *owner)
    : QObject(owner)
    , owner(owner)
{
    const QString socket = systemBusSocket();
    // Reported once the owner's user is wired to it.
    QTimer::singleShot(0, this, [this, socket] {
        if (socket.isEmpty())
            watch();
        else
            probeBus(socket);
    });
}

// The first words of the bus's handshake, with a bound, before Qt connects for good.
void PcInternetReader::probeBus(const QString &socket)
{
    auto *probe = new QLocalSocket(this);
    auto *bound = new QTimer(this);
    bound->setSingleShot(true);
    const auto done = [this, probe, bound](const QString &failure) {
        probe->disconnect(this);
        bound->disconnect(this);
        probe->abort();
        probe->deleteLater();
        bound->deleteLater();
        if (failure.isEmpty()) {
            watch();
        } else {
            owner->set(PcConnectivity::Unknown, failure);
            readDns();
        }
    };
    connect(probe, &QLocalSocket::connected, this, [probe] {
        probe->write(QByteArray(1, '\0') + "AUTH EXTERNAL " + QByteArray::number(uint(getuid())).toHex() + "\r\n");
    });
    // AUTH first; once accepted, a message must be answered too (any bytes back will do).
    const auto accepted = std::make_shared<bool>(false);
    connect(probe, &QLocalSocket::readyRead, this, [probe, done, accepted] {
        if (*accepted) {
            done(QString());
            return;
        }
        if (!probe->canReadLine())
            return;
        if (!probe->readLine().startsWith("OK")) {
            // Refused: Qt's connecting says why at once.
            done(QString());
            return;
        }
        *accepted = true;
        probe->write("BEGIN\r\n" + helloMessage());
    });
    connect(probe, &QLocalSocket::errorOccurred, this, [socket, done](QLocalSocket::LocalSocketError error) {
        done(busFailure(error, socket));
    });
    connect(bound, &QTimer::timeout, this, [done] { done(QStringLiteral("системная шина D-Bus не отвечает")); });
    bound->start(busAnswerMs);
    probe->connectToServer(socket);
}

void PcInternetReader::watch()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        owner->set(PcConnectivity::Unknown, QStringLiteral("системной шины D-Bus нет: ") + bus.lastError().message());
        readDns();
        return;
    }
    onBus = true;
    // NetworkManager may start, end and start again while the program runs.
    auto *watcher = new QDBusServiceWatcher(service, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &newOwner) {
                if (newOwner.isEmpty())
                    owner->set(PcConnectivity::Unknown, QStringLiteral("NetworkManager ушёл с системной шины"));
                else
                    read();
                readDns();
            });
    bus.connect(service, objectPath, propertiesInterface, QStringLiteral("PropertiesChanged"), this,
                SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    bus.connect(service, dnsPath, propertiesInterface, QStringLiteral("PropertiesChanged"), this, SLOT(dnsChanged()));
    // After the subscription: a change that follows this read comes as a signal after its answer.
    read();
    readDns();
}

void PcInternetReader::readDns()
{
    if (!onBus) {
        emit owner->dnsServersRead(resolvConfServers());
        return;
    }
    QDBusMessage get = QDBusMessage::createMethodCall(service, dnsPath, propertiesInterface, QStringLiteral("Get"));
    get << dnsInterface << QStringLiteral("Configuration");
    auto *call = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(get, callTimeoutMs), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
        // NetworkManager's answer stands even when it names no server; without it, the file.
        emit owner->dnsServersRead(reply.isError() ? resolvConfServers()
                                                   : nameserversFromConfiguration(reply.value().variant()));
    });
}

void PcInternetReader::read()
{
    QDBusMessage get = QDBusMessage::createMethodCall(service, objectPath, propertiesInterface, QStringLiteral("Get"));
    get << service << QStringLiteral("Connectivity");
    auto *call = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(get, callTimeoutMs), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
        if (reply.isError()) {
            owner->set(PcConnectivity::Unknown,
                       reply.error().type() == QDBusError::ServiceUnknown
                               ? QStringLiteral("NetworkManager не запущен")
                               : QStringLiteral("NetworkManager не ответил: ") + reply.error().message());
            return;
        }
        bool ok = false;
        const uint value = reply.value().variant().toUInt(&ok);
        if (!ok) {
            owner->set(PcConnectivity::Unknown, QStringLiteral("NetworkManager: Connectivity не число"));
            return;
        }
        owner->set(connectivityFromNetworkManager(value), QStringLiteral("NetworkManager: Connectivity %1").arg(value));
    });
}

void PcInternetReader::propertiesChanged(const QString &interface, const QVariantMap &changed,
                                         const QStringList &invalidated)
{
    if (interface != service)
        return;
    if (changed.contains(QStringLiteral("Connectivity"))) {
        const uint value = changed.value(QStringLiteral("Connectivity")).toUInt();
        owner->set(connectivityFromNetworkManager(value), QStringLiteral("NetworkManager: Connectivity %1").arg(value));
    } else if (invalidated.contains(QStringLiteral("Connectivity"))) {
        read();
    }
}

PcInternet::PcInternet(QObject *parent)
    : QObject(parent)
    , reader(new PcInternetReader(this))
{
}

PcInternet::~PcInternet() = default;

// NetworkManager tells of each change itself.
void PcInternet::refresh()
{
}

void PcInternet::readDnsServers()
{
    reader->readDns();
}

#include "pcinternet_linux.moc"
