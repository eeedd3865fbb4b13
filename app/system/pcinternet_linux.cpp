// The PC's connectivity from NetworkManager on the system bus, which tells of each change.

#include "system/pcinternet.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDir>
#include <QLocalSocket>
#include <QTimer>
#include <QUrl>

#include <unistd.h>

namespace {

const QString service = QStringLiteral("org.freedesktop.NetworkManager");
const QString objectPath = QStringLiteral("/org/freedesktop/NetworkManager");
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

private slots:
    void propertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);

private:
    void probeBus(const QString &socket);
    void watch();
    void read();

    PcInternet *owner;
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
        if (failure.isEmpty())
            watch();
        else
            owner->set(PcConnectivity::Unknown, failure);
    };
    connect(probe, &QLocalSocket::connected, this, [probe] {
        probe->write(QByteArray(1, '\0') + "AUTH EXTERNAL " + QByteArray::number(uint(getuid())).toHex() + "\r\n");
    });
    connect(probe, &QLocalSocket::readyRead, this, [probe, done] {
        if (probe->canReadLine())
            done(QString());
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
        return;
    }
    // NetworkManager may start, end and start again while the program runs.
    auto *watcher = new QDBusServiceWatcher(service, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &newOwner) {
                if (newOwner.isEmpty())
                    owner->set(PcConnectivity::Unknown, QStringLiteral("NetworkManager ушёл с системной шины"));
                else
                    read();
            });
    bus.connect(service, objectPath, propertiesInterface, QStringLiteral("PropertiesChanged"), this,
                SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    // After the subscription: a change that follows this read comes as a signal after its answer.
    read();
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

#include "pcinternet_linux.moc"
