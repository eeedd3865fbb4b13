#ifndef TERMINALCLIENT_H
#define TERMINALCLIENT_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

class EmulatedDevice;
class ReverseConnection;
class QTimer;

// The terminal's tunnel client (the internet app on the terminal): it holds one stream to
// localabstract:gnirehtet for as long as it can, tries again every few seconds when it
// cannot, and at once when the host sets the rule. Switched off, it closes its stream and
// stays away, as a stopped app does. The app's START and STOP switch it too; a START that
// finds it running is ignored, as the app ignores it.
// On its stream it speaks the relay's protocol: the relay first sends the client's id
// (4 bytes, big-endian), then both sides send whole IPv4 packets (see ipv4udp.h).
// Lives in the device's thread.
class TerminalClient : public QObject
{
    Q_OBJECT

public:
    explicit TerminalClient(EmulatedDevice *device, int retryMs = 2000);

    void setEnabled(bool enabled);
    bool isEnabled() const { return enabled; }
    // The VPN's first start asks the user on the terminal's screen: while nobody has allowed
    // it, a START leaves the client off.
    void setAwaitingConsent(bool awaiting) { awaitingConsent = awaiting; }
    // The app's own pace (its RelayTunnelProvider): after a failed try the next one comes 5 s
    // later, whatever the host does; a new rule makes it try nothing; only a fresh start tries
    // at once.
    void setOwnRetry(bool on);
    // True while its stream is accepted by the host (and so by the relay).
    bool isConnected() const;

    // The id that the relay sent on this stream, or -1 until it came.
    qint64 clientId() const { return relayClientId; }
    // Writes one IPv4 packet into the tunnel, as the app does for what the terminal sends;
    // false unless the stream is connected and the relay's id came.
    bool sendPacket(const QByteArray &packet);

signals:
    // One whole IPv4 packet from the relay.
    void packetReceived(const QByteArray &packet);

private:
    void tryConnect();
    void readStream();

    EmulatedDevice *device;
    QTimer *retry;
    const int retryMs;
    QPointer<ReverseConnection> connection;
    bool enabled = false;
    bool awaitingConsent = false;
    bool ownRetry = false;
    QElapsedTimer lastFailure;  // in the app's own pace
    QByteArray incoming;
    qint64 relayClientId = -1;
};

#endif // TERMINALCLIENT_H
