#include "emulateddevice.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Message commands, as the four characters read in little-endian order.
const quint32 A_CNXN = 0x4e584e43;
const quint32 A_OPEN = 0x4e45504f;
const quint32 A_OKAY = 0x59414b4f;
const quint32 A_CLSE = 0x45534c43;
const quint32 A_WRTE = 0x45545257;
const quint32 A_AUTH = 0x48545541;

// AUTH's arg0.
const quint32 kAuthToken = 1;
const quint32 kAuthSignature = 2;
const quint32 kAuthRsaPublicKey = 3;
const int kTokenSize = 20;

// The first protocol version. From 0x01000001 on, senders may leave the checksum
// at zero; answering with the old version keeps checksums on in both directions,
// so a framing fault shows up as a checksum error rather than as garbage.
const quint32 kVersion = 0x01000000;
const quint32 kMaxPayload = 256 * 1024;
const int kHeaderSize = 24;

// adbd lists ro.product.* and its features. None are offered: each feature
// (shell_v2, stat_v2, abb, ...) switches the host to a protocol this device does
// not speak, and reverse/forward need none. (Newer adb also knows delayed_ack,
// which would let the host send several WRTEs before an OKAY.)
const char kBanner[] = "device::ro.product.name=emulated;ro.product.model=emulated;"
                       "ro.product.device=emulated;features=";

quint32 checksum(const QByteArray &data)
{
    quint32 sum = 0;
    for (char c : data)
        sum += static_cast<quint8>(c);
    return sum;
}

// adb's framing of a string: its length as four hex digits, then the bytes.
QByteArray protocolString(const QByteArray &text)
{
    return QByteArray::number(text.size(), 16).rightJustified(4, '0') + text;
}

QByteArray fail(const QString &reason)
{
    return "FAIL" + protocolString(reason.toUtf8());
}

} // namespace

// ---------------------------------------------------------------------------

ReverseConnection::ReverseConnection(EmulatedDevice *device, quint32 localId)
    : QIODevice(device)
    , device(device)
    , localId(localId)
{
    QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

ReverseConnection::~ReverseConnection()
{
    if (connectionState != Closed && device)
        device->closeFromDevice(localId);
}

qint64 ReverseConnection::bytesAvailable() const
{
    return incoming.size() + QIODevice::bytesAvailable();
}

void ReverseConnection::close()
{
    // QIODevice::close() is not called, so that what the host sent stays readable.
    if (connectionState == Closed)
        return;
    connectionState = Closed;
    if (device)
        device->closeFromDevice(localId);
}

qint64 ReverseConnection::readData(char *data, qint64 maxSize)
{
    if (incoming.isEmpty())
        return connectionState == Closed ? -1 : 0;
    const int n = int(std::min<qint64>(maxSize, incoming.size()));
    std::copy(incoming.constBegin(), incoming.constBegin() + n, data);
    incoming.remove(0, n);
    return n;
}

qint64 ReverseConnection::writeData(const char *data, qint64 size)
{
    if (connectionState == Closed || !device)
        return -1;
    device->writeFromDevice(localId, QByteArray(data, int(size)));
    return size;
}

void ReverseConnection::receive(const QByteArray &data)
{
    incoming += data;
    emit readyRead();
}

void ReverseConnection::markConnected()
{
    connectionState = Connected;
    emit connected();
}

void ReverseConnection::markClosed()
{
    connectionState = Closed;
    emit readChannelFinished();
    emit disconnected();
}

// ---------------------------------------------------------------------------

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
    send(A_CNXN, kVersion, kMaxPayload, QByteArray(kBanner));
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

void EmulatedDevice::handleOpen(const Message &message)
{
    if (!online || message.arg0 == 0 || message.arg1 != 0)
        return;
    // Destinations arrive NUL-terminated.
    const QString destination = QString::fromUtf8(message.data.left(message.data.indexOf('\0')));

    Stream stream;
    stream.remoteId = message.arg0;
    QByteArray reply;
    if (destination.startsWith("reverse:")) {
        stream.kind = Stream::Service;
        reply = runReverseService(destination.mid(int(qstrlen("reverse:"))));
    } else if (destination.startsWith("tcp:")) {
        bool ok = false;
        stream.kind = Stream::Echo;
        stream.echoPort = destination.section(':', -1).toUShort(&ok);
        if (!ok) {
            send(A_CLSE, 0, message.arg0);
            return;
        }
    } else {
        // No such service here: a CLSE with local id 0 is a refused OPEN.
        send(A_CLSE, 0, message.arg0);
        return;
    }

    const quint32 id = nextLocalId++;
    streams.insert(id, stream);
    send(A_OKAY, id, message.arg0);
    if (stream.kind == Stream::Service) {
        // adbd's service thread writes its answer and exits, which closes the stream.
        streams[id].closeWhenFlushed = true;
        queue(id, reply);
    }
}

void EmulatedDevice::handleOkay(const Message &message)
{
    if (!online || message.arg0 == 0 || message.arg1 == 0)
        return;
    auto it = streams.find(message.arg1);
    if (it == streams.end()) {
        // The stream is gone on this side; tell the host so it closes its end too.
        send(A_CLSE, message.arg1, message.arg0);
        return;
    }
    if (it->remoteId == 0) {
        it->remoteId = message.arg0;
        if (it->connection)
            it->connection->markConnected();
    } else if (it->remoteId != message.arg0) {
        return;
    }
    // markConnected() may have run test code; look the stream up again.
    it = streams.find(message.arg1);
    if (it == streams.end())
        return;
    it->awaitingOkay = false;
    flush(message.arg1);
}

void EmulatedDevice::handleWrite(const Message &message)
{
    if (!online || message.arg0 == 0 || message.arg1 == 0)
        return;
    auto it = streams.find(message.arg1);
    if (it == streams.end() || it->remoteId != message.arg0)
        return;

    // Everything is taken in at once, so the host may send its next WRTE right away.
    send(A_OKAY, message.arg1, message.arg0);
    switch (it->kind) {
    case Stream::Echo:
        received[it->echoPort] += message.data;
        queue(message.arg1, message.data);
        break;
    case Stream::Reverse:
        if (it->connection)
            it->connection->receive(message.data);
        break;
    case Stream::Service:
        break;
    }
}

void EmulatedDevice::handleClose(const Message &message)
{
    if (!online || message.arg1 == 0)
        return;
    auto it = streams.find(message.arg1);
    if (it == streams.end() || (message.arg0 != 0 && it->remoteId != 0 && it->remoteId != message.arg0))
        return;
    // No answer: per protocol a CLSE is never acknowledged.
    QPointer<ReverseConnection> connection = it->connection;
    streams.erase(it);
    if (connection)
        connection->markClosed();
}

// adbd's reverse service, answering as a device does: a single "OKAY" status
// (the host adds its own OKAY for the connect), "FAIL" plus a framed reason,
// or for list-forward just the framed list.
QByteArray EmulatedDevice::runReverseService(const QString &request)
{
    if (request == "list-forward") {
        QByteArray list;
        // A device has no serial for its own listeners; adbd prints "(reverse)".
        for (const auto &rule : rules)
            list += QString("(reverse) %1 %2\n").arg(rule.first, rule.second).toUtf8();
        return protocolString(list);
    }
    if (request == "killforward-all") {
        rules.clear();
        return "OKAY";
    }
    if (request.startsWith("killforward:")) {
        const QString local = request.mid(int(qstrlen("killforward:")));
        if (local.isEmpty() || local.contains(';'))
            return fail("bad killforward: " + local);
        for (int i = 0; i < rules.size(); ++i) {
            if (rules[i].first == local) {
                rules.removeAt(i);
                return "OKAY";
            }
        }
        return fail(QString("listener '%1' not found").arg(local));
    }
    if (request.startsWith("forward:")) {
        QString spec = request.mid(int(qstrlen("forward:")));
        const bool noRebind = spec.startsWith("norebind:");
        if (noRebind)
            spec = spec.mid(int(qstrlen("norebind:")));
        const QStringList pieces = spec.split(';');
        if (pieces.size() != 2 || pieces[0].isEmpty() || pieces[1].isEmpty() || pieces[1].startsWith('*'))
            return fail("bad forward: " + spec);
        // The device-side socket is not really bound, so "tcp:0" resolves to no port.
        for (auto &rule : rules) {
            if (rule.first == pieces[0]) {
                if (noRebind)
                    return fail("cannot rebind existing socket");
                rule.second = pieces[1];
                announceRule(pieces[0]);
                return "OKAY";
            }
        }
        rules.append({ pieces[0], pieces[1] });
        announceRule(pieces[0]);
        return "OKAY";
    }
    return fail("not a reverse forwarding command");
}

// Told once the service's answer is on its way, as an app on a device learns of a new
// rule only after adbd has set it.
void EmulatedDevice::announceRule(const QString &local)
{
    QMetaObject::invokeMethod(this, [this, local] { emit reverseRuleSet(local); }, Qt::QueuedConnection);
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

void EmulatedDevice::queue(quint32 localId, const QByteArray &data)
{
    auto it = streams.find(localId);
    if (it == streams.end())
        return;
    it->outgoing += data;
    flush(localId);
}

// Sends the next piece of a stream: one WRTE at a time, each waiting for the
// host's OKAY, and the CLSE once everything went out if the stream is ending.
void EmulatedDevice::flush(quint32 localId)
{
    auto it = streams.find(localId);
    if (it == streams.end() || it->awaitingOkay || it->remoteId == 0)
        return;
    if (!it->outgoing.isEmpty()) {
        const int size = int(std::min<quint32>(quint32(it->outgoing.size()), hostMaxData));
        send(A_WRTE, localId, it->remoteId, it->outgoing.left(size));
        it->outgoing.remove(0, size);
        it->awaitingOkay = true;
    } else if (it->closeWhenFlushed) {
        send(A_CLSE, localId, it->remoteId);
        streams.erase(it);
    }
}

void EmulatedDevice::closeStreams()
{
    // Taken out first: a disconnected() handler may call back into the device.
    const QHash<quint32, Stream> ended = std::exchange(streams, {});
    for (const Stream &stream : ended) {
        if (stream.connection)
            stream.connection->markClosed();
    }
}

void EmulatedDevice::writeFromDevice(quint32 localId, const QByteArray &data)
{
    queue(localId, data);
}

void EmulatedDevice::closeFromDevice(quint32 localId)
{
    auto it = streams.find(localId);
    if (it == streams.end())
        return;
    it->connection = nullptr;
    it->closeWhenFlushed = true;
    flush(localId);
}
