/*
 * Keeps one stream to the relay open while enabled and cuts what arrives into packets. The retry
 * timer, a new reverse rule and setEnabled() all lead to tryConnect(), which decides whether a try
 * is due; readStream() takes the relay's id off first, and sendPacket() refuses until it has come.
 */
#include "terminalclient.h"

#include "emulateddevice.h"
#include "ipv4udp.h"

#include <QTimer>
#include <QtEndian>

namespace {

const QString relaySocket = QStringLiteral("localabstract:gnirehtet");
// The app's DELAY_BETWEEN_ATTEMPTS_MS.
const int appRetryMs = 5000;

} // namespace

TerminalClient::TerminalClient(EmulatedDevice *device, int retryMs)
    : QObject(device)
    , device(device)
    , retry(new QTimer(this))
    , retryMs(retryMs)
{
    retry->setInterval(retryMs);
    connect(retry, &QTimer::timeout, this, &TerminalClient::tryConnect);
    connect(device, &EmulatedDevice::reverseRuleSet, this, [this](const QString &local) {
        if (local == relaySocket && !ownRetry)
            tryConnect();
    });
    connect(device, &EmulatedDevice::tunnelAppSwitched, this, [this](bool on) {
        // A repeated start must not reach setEnabled(), which would clear lastFailure and try at
        // once.
        if (on && enabled)
            return;
        if (!on || !awaitingConsent)
            setEnabled(on);
    });
}

void TerminalClient::setEnabled(bool on)
{
    enabled = on;
    lastFailure.invalidate();
    if (on) {
        retry->start();
        tryConnect();
        return;
    }
    retry->stop();
    if (connection)
        connection->close();
    connection.clear();
}

bool TerminalClient::isConnected() const
{
    return connection && connection->state() == ReverseConnection::Connected;
}

void TerminalClient::tryConnect()
{
    // A stream that is still connecting counts as in use, so a timer tick does not replace it.
    if (!enabled || (connection && connection->state() != ReverseConnection::Closed))
        return;
    if (ownRetry && lastFailure.isValid() && lastFailure.elapsed() < appRetryMs)
        return;
    // The old stream's signals are cut off so that they cannot touch the new one's state.
    if (connection) {
        connection->disconnect(this);
        connection->deleteLater();
    }
    incoming.clear();
    relayClientId = -1;
    connection = device->openReverse(relaySocket);
    if (connection)
        connect(connection, &ReverseConnection::readyRead, this, &TerminalClient::readStream);
    if (!ownRetry)
        return;
    if (!connection)
        lastFailure.start();
    else
        connect(connection, &ReverseConnection::disconnected, this, [this] { lastFailure.start(); });
}

void TerminalClient::setOwnRetry(bool on)
{
    ownRetry = on;
    // Fine enough to try within a few milliseconds of the app's moment.
    retry->setInterval(on ? 50 : retryMs);
}

bool TerminalClient::sendPacket(const QByteArray &packet)
{
    if (!isConnected() || relayClientId < 0)
        return false;
    return connection->write(packet) == packet.size();
}

void TerminalClient::readStream()
{
    incoming += connection->readAll();
    if (relayClientId < 0) {
        if (incoming.size() < 4)
            return;
        // The id is unsigned 32-bit and kept in 64 bits, so no id can be mistaken for -1.
        relayClientId = qFromBigEndian<quint32>(incoming.constData());
        incoming.remove(0, 4);
    }
    // One read may hold several packets or part of one. With 1600 bytes buffered and a packet
    // length of 1500, one packet is emitted and 100 bytes wait for the next read.
    for (int length = ipv4udp::packetLength(incoming); length > 0 && length <= incoming.size();
         length = ipv4udp::packetLength(incoming)) {
        const QByteArray packet = incoming.left(length);
        incoming.remove(0, length);
        emit packetReceived(packet);
    }
}
