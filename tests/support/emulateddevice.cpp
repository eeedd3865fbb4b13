#include "emulateddevice.h"
#include "adbprotocol.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// adbd lists ro.product.* and its features. Only shell_v2 is offered: every other
// feature (stat_v2, abb, ...) switches the host to a protocol this device does not
// speak, and reverse/forward need none. (Newer adb also knows delayed_ack, which
// would let the host send several WRTEs before an OKAY.)
const char kBanner[] = "device::ro.product.name=emulated;ro.product.model=emulated;"
                       "ro.product.device=emulated;features=";

} // namespace

EmulatedDevice::EmulatedDevice(QObject *parent)
    : QObject(parent)
{
}

EmulatedDevice::~EmulatedDevice()
{
    unplug();
}

bool EmulatedDevice::plugIn(quint16 port)
{
    if (server)
        return true;
    server = new QTcpServer(this);
    if (!server->listen(QHostAddress::LocalHost, port ? port : listenPort)) {
        delete server;
        server = nullptr;
        return false;
    }
    listenPort = server->serverPort();
    connect(server, &QTcpServer::newConnection, this, &EmulatedDevice::acceptConnection);
    return true;
}

void EmulatedDevice::unplug()
{
    dropTransport();
    delete server;
    server = nullptr;
}

bool EmulatedDevice::isPluggedIn() const
{
    return server != nullptr;
}

QString EmulatedDevice::serial() const
{
    return QString("127.0.0.1:%1").arg(listenPort);
}

QString EmulatedDevice::reverseRemote(const QString &local) const
{
    for (const auto &rule : rules) {
        if (rule.first == local)
            return rule.second;
    }
    return QString();
}

ReverseConnection *EmulatedDevice::openReverse(const QString &local)
{
    const QString remote = reverseRemote(local);
    if (!online || remote.isEmpty())
        return nullptr;

    const quint32 id = nextLocalId++;
    auto *connection = new ReverseConnection(this, id);
    Stream stream;
    stream.kind = Stream::Reverse;
    stream.connection = connection;
    streams.insert(id, stream);
    // adbd sends the rule's remote, NUL-terminated, and waits for the host's OKAY.
    send(A_OPEN, id, 0, remote.toUtf8() + '\0');
    return connection;
}

void EmulatedDevice::acceptConnection()
{
    while (server && server->hasPendingConnections()) {
        QTcpSocket *socket = server->nextPendingConnection();
        // The adb server keeps one connection per device; a new one means the old is gone.
        dropTransport();
        socket->setParent(this);
        transport = socket;
        connect(socket, &QTcpSocket::readyRead, this, &EmulatedDevice::readTransport);
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (socket == transport)
                dropTransport();
        });
    }
}

void EmulatedDevice::readTransport()
{
    if (!transport)
        return;
    inbox += transport->readAll();
    Message message;
    while (transport && takeMessage(&message))
        handleMessage(message);
}

// adbd forgets the reverse rules of a transport that goes away (its listeners
// are disconnect hooks of the transport), so the rules go with the connection.
void EmulatedDevice::dropTransport()
{
    const bool wasOnline = online;
    if (transport) {
        QTcpSocket *socket = transport;
        transport = nullptr;
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    inbox.clear();
    online = false;
    authenticating = false;
    askingUser = false;
    hostMaxData = 0;
    rules.clear();
    closeStreams();
    if (wasOnline)
        emit hostDisconnected();
}

bool EmulatedDevice::takeMessage(Message *message)
{
    if (inbox.size() < kHeaderSize)
        return false;
    const uchar *header = reinterpret_cast<const uchar *>(inbox.constData());
    auto word = [header](int index) { return qFromLittleEndian<quint32>(header + 4 * index); };
    const quint32 length = word(3);
    // A broken header MUST end the connection: the two sides would be out of step.
    if (word(5) != (word(0) ^ 0xffffffffu) || length > kMaxPayload) {
        dropTransport();
        return false;
    }
    if (quint32(inbox.size()) < kHeaderSize + length)
        return false;

    message->command = word(0);
    message->arg0 = word(1);
    message->arg1 = word(2);
    message->data = inbox.mid(kHeaderSize, int(length));
    const quint32 sum = word(4);
    inbox.remove(0, kHeaderSize + int(length));
    // With version 0x01000000 agreed, the host fills in every checksum (its CNXN too).
    if (sum != checksum(message->data)) {
        dropTransport();
        return false;
    }
    return true;
}

void EmulatedDevice::handleMessage(const Message &message)
{
    // A hung device takes requests in and never gets to them.
    if (!answering && (message.command == A_CNXN || message.command == A_AUTH || message.command == A_OPEN)) {
        if (message.command == A_OPEN)
            unanswered << QString::fromUtf8(message.data.left(message.data.indexOf('\0')));
        return;
    }

    switch (message.command) {
    case A_CNXN:
        handleConnect(message);
        break;
    case A_AUTH:
        handleAuth(message);
        break;
    case A_OPEN:
        handleOpen(message);
        break;
    case A_OKAY:
        handleOkay(message);
        break;
    case A_WRTE:
        handleWrite(message);
        break;
    case A_CLSE:
        handleClose(message);
        break;
    default:
        // STLS and the rest are never sent to a device that did not offer them.
        dropTransport();
        break;
    }
}

void EmulatedDevice::handleConnect(const Message &message)
{
    // An unknown version or a payload limit below the first protocol's 4096 bytes
    // must end the connection.
    if (message.arg0 < kVersion || message.arg1 < 4096) {
        dropTransport();
        return;
    }
    // A second CNXN is a host starting over: adbd takes the transport offline first.
    const bool wasOnline = std::exchange(online, false);
    if (wasOnline) {
        rules.clear();
        closeStreams();
    }
    hostMaxData = std::min(message.arg1, kMaxPayload);
    askingUser = false;
    if (authorizationRequired) {
        sendAuthToken();
        if (wasOnline)
            emit hostDisconnected();
        return;
    }
    acceptHost();
}

void EmulatedDevice::handleAuth(const Message &message)
{
    // AUTH is only the answer to a token of ours.
    if (!authenticating) {
        dropTransport();
        return;
    }
    if (!authorizationRequired) {
        // Allowed meanwhile: whatever the host offers now is taken.
        acceptHost();
        return;
    }
    if (message.arg0 == kAuthSignature) {
        // No key of this host is known: adbd asks for the next one with a fresh token.
        sendAuthToken();
    } else if (message.arg0 == kAuthRsaPublicKey) {
        // adbd shows the dialog and answers only when the user does.
        askingUser = true;
    }
}

void EmulatedDevice::sendAuthToken()
{
    quint32 words[kTokenSize / 4];
    QRandomGenerator::global()->fillRange(words);
    QByteArray token(kTokenSize, '\0');
    std::memcpy(token.data(), words, sizeof words);
    authenticating = true;
    send(A_AUTH, kAuthToken, 0, token);
}

void EmulatedDevice::acceptHost()
{
    authenticating = false;
    askingUser = false;
    send(A_CNXN, kVersion, kMaxPayload, QByteArray(kBanner) + (shellV2 ? "shell_v2" : ""));
    online = true;
    emit hostConnected();
}

void EmulatedDevice::allowDebugging()
{
    authorizationRequired = false;
    // A real terminal sends its CNXN as soon as the user taps, on the open connection.
    if (askingUser)
        acceptHost();
}

void EmulatedDevice::send(quint32 command, quint32 arg0, quint32 arg1, const QByteArray &data)
{
    if (!transport)
        return;
    uchar header[kHeaderSize];
    qToLittleEndian<quint32>(command, header);
    qToLittleEndian<quint32>(arg0, header + 4);
    qToLittleEndian<quint32>(arg1, header + 8);
    qToLittleEndian<quint32>(quint32(data.size()), header + 12);
    qToLittleEndian<quint32>(checksum(data), header + 16);
    qToLittleEndian<quint32>(command ^ 0xffffffffu, header + 20);
    transport->write(reinterpret_cast<const char *>(header), kHeaderSize);
    if (!data.isEmpty())
        transport->write(data);
}
