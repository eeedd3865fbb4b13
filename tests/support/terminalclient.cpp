#include "terminalclient.h"

#include "emulateddevice.h"

#include <QTimer>

namespace {

const QString relaySocket = QStringLiteral("localabstract:gnirehtet");

} // namespace

TerminalClient::TerminalClient(EmulatedDevice *device, int retryMs)
    : QObject(device)
    , device(device)
    , retry(new QTimer(this))
{
    retry->setInterval(retryMs);
    connect(retry, &QTimer::timeout, this, &TerminalClient::tryConnect);
    connect(device, &EmulatedDevice::reverseRuleSet, this, [this](const QString &local) {
        if (local == relaySocket)
            tryConnect();
    });
    connect(device, &EmulatedDevice::tunnelAppSwitched, this, [this](bool on) {
        if (!on || !awaitingConsent)
            setEnabled(on);
    });
}

void TerminalClient::setEnabled(bool on)
{
    enabled = on;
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
    if (connection)
        connection->deleteLater();
    connection = device->openReverse(relaySocket);
}
