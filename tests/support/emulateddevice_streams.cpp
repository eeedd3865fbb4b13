// The device's streams: services opened by the host, the echo, connections through
// reverse rules, and adbd's reverse service.

#include "emulateddevice.h"
#include "adbprotocol.h"

#include <QTcpSocket>

#include <algorithm>
#include <utility>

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
    } else if (destination.startsWith("shell:") || destination.startsWith("shell,")) {
        stream.kind = Stream::Service;
        reply = runShellService(destination);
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
    // A hung shell never gets to its command; the host's CLSE ends the stream.
    if (stream.kind == Stream::Service && !(shellHung && destination.startsWith("shell"))) {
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
