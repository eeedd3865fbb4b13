#ifndef TUNNELDATAGRAM_H
#define TUNNELDATAGRAM_H

#include <QByteArray>
#include <QUdpSocket>

class TerminalClient;

// A UDP echo on the PC's 127.0.0.1, where the relay sends what the terminal sends to
// 10.0.2.2: each datagram goes back to where it came from.
class UdpEcho
{
public:
    UdpEcho();

    // 0 when it could not bind.
    quint16 port() const { return socket.localPort(); }
    int datagramsEchoed() const { return echoed; }

private:
    QUdpSocket socket;
    int echoed = 0;
};

// Sends payload from the terminal to 10.0.2.2:port through the client's stream to the relay
// and returns the payload of the datagram that comes back from there, or an empty array
// when none came in time (also when the client's stream is not up with the relay's id).
// Runs the calling thread's event loop meanwhile: call it in the client's thread.
QByteArray datagramRoundTrip(TerminalClient &client, quint16 port, const QByteArray &payload,
                             int timeoutMs = 10000);

#endif // TUNNELDATAGRAM_H
