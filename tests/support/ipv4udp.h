#ifndef IPV4UDP_H
#define IPV4UDP_H

#include <QByteArray>

#include <optional>

// IPv4 packets carrying UDP, as the terminal's app writes them into the relay's stream and
// reads them back: the stream is nothing but whole packets one after the other, each as
// long as its IPv4 header's total length says.
namespace ipv4udp {

// What the app's VPN gives the terminal, and the address that the relay turns into the
// PC's own 127.0.0.1.
constexpr quint32 terminalAddress = 0x0A000002;  // 10.0.0.2
constexpr quint32 pcAddress = 0x0A000202;        // 10.0.2.2

struct Datagram
{
    quint32 source = 0;
    quint16 sourcePort = 0;
    quint32 destination = 0;
    quint16 destinationPort = 0;
    QByteArray payload;
};

// A 20-byte IPv4 header with its checksum, then UDP without one (allowed over IPv4).
QByteArray packet(const Datagram &datagram);
// The length of the packet at the front of stream, or 0 while not even its header's
// first four bytes are there.
int packetLength(const QByteArray &stream);
// The datagram in one whole packet; nothing when the packet is not IPv4 carrying UDP.
std::optional<Datagram> parse(const QByteArray &packet);

} // namespace ipv4udp

#endif // IPV4UDP_H
