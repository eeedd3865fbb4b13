#include "tunneldatagram.h"

#include "adbharness.h"
#include "ipv4udp.h"
#include "terminalclient.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkDatagram>
#include <QTimer>

#include <atomic>

UdpEcho::UdpEcho()
{
    socket.bind(QHostAddress(QHostAddress::LocalHost), 0);
    QObject::connect(&socket, &QUdpSocket::readyRead, [this] {
        while (socket.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = socket.receiveDatagram();
            socket.writeDatagram(datagram.makeReply(datagram.data()));
            ++echoed;
        }
    });
}

QByteArray datagramRoundTrip(TerminalClient &client, quint16 port, const QByteArray &payload, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    if (!waitUntil([&] { return client.isConnected() && client.clientId() >= 0; }, timeoutMs))
        return QByteArray();

    // A source port of its own each time: the relay keeps a route per port pair for minutes,
    // and a late answer to an earlier round trip must not pass for this one's.
    static std::atomic<int> roundTrips { 0 };
    ipv4udp::Datagram datagram;
    datagram.source = ipv4udp::terminalAddress;
    datagram.sourcePort = quint16(40000 + roundTrips++ % 20000);
    datagram.destination = ipv4udp::pcAddress;
    datagram.destinationPort = port;
    datagram.payload = payload;

    // An event loop of its own rather than waitUntil's polling: the benchmark times this.
    QEventLoop loop;
    QByteArray answer;
    bool answered = false;
    const QMetaObject::Connection receiving = QObject::connect(&client, &TerminalClient::packetReceived,
                                                               [&](const QByteArray &packet) {
        const std::optional<ipv4udp::Datagram> reply = ipv4udp::parse(packet);
        if (answered || !reply || reply->source != datagram.destination || reply->sourcePort != port
                || reply->destination != datagram.source || reply->destinationPort != datagram.sourcePort)
            return;
        answer = reply->payload;
        answered = true;
        loop.quit();
    });
    if (client.sendPacket(ipv4udp::packet(datagram))) {
        QTimer::singleShot(int(std::max<qint64>(0, timeoutMs - clock.elapsed())), &loop, &QEventLoop::quit);
        if (!answered)
            loop.exec();
    }
    QObject::disconnect(receiving);
    return answer;
}
