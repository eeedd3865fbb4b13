#include "terminalclient.h"

#include "emulateddevice.h"

#include <QTimer>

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
    if (!enabled || (connection && connection->state() != ReverseConnection::Closed))
        return;
    if (ownRetry && lastFailure.isValid() && lastFailure.elapsed() < appRetryMs)
        return;
    if (connection)
        connection->deleteLater();
    connection = device->openReverse(relaySocket);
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
