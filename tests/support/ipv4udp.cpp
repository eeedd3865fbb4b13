/*
 * Converts between a Datagram and the raw bytes of one packet, with every multi-byte field in
 * big-endian order. packetLength lets a reader cut the front packet off a stream before handing it
 * to parse. The read and write helpers check no bounds, so their callers settle the sizes first.
 */
#include "ipv4udp.h"

#include <QtEndian>

namespace ipv4udp {

namespace {

constexpr int ipv4HeaderLength = 20;
constexpr int udpHeaderLength = 8;
constexpr quint8 udpProtocol = 17;

quint16 read16(const QByteArray &data, int at)
{
    return qFromBigEndian<quint16>(data.constData() + at);
}

quint32 read32(const QByteArray &data, int at)
{
    return qFromBigEndian<quint32>(data.constData() + at);
}

void write16(QByteArray &data, int at, quint16 value)
{
    qToBigEndian(value, data.data() + at);
}

void write32(QByteArray &data, int at, quint32 value)
{
    qToBigEndian(value, data.data() + at);
}

// Adds the ten 16-bit words, folds the carries back into the low half and inverts: a sum of
// 0x2479C folds to 0x479E and gives 0xB861.
quint16 headerChecksum(const QByteArray &header)
{
    quint32 sum = 0;
    for (int at = 0; at < ipv4HeaderLength; at += 2)
        sum += read16(header, at);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return quint16(~sum);
}

} // namespace

QByteArray packet(const Datagram &datagram)
{
    const int length = ipv4HeaderLength + udpHeaderLength + datagram.payload.size();
    QByteArray raw(ipv4HeaderLength + udpHeaderLength, '\0');
    raw[0] = char(0x45);  // version 4, 5 words of header
    write16(raw, 2, quint16(length));
    raw[8] = char(64);    // time to live
    raw[9] = char(udpProtocol);
    write32(raw, 12, datagram.source);
    write32(raw, 16, datagram.destination);
    // Bytes 10 and 11 are still zero here, as the sum requires, and the other header fields are
    // already set; one changed later would not be covered.
    write16(raw, 10, headerChecksum(raw));
    write16(raw, 20, datagram.sourcePort);
    write16(raw, 22, datagram.destinationPort);
    write16(raw, 24, quint16(udpHeaderLength + datagram.payload.size()));
    return raw + datagram.payload;
}

int packetLength(const QByteArray &stream)
{
    return stream.size() < 4 ? 0 : read16(stream, 2);
}

std::optional<Datagram> parse(const QByteArray &packet)
{
    if (packet.size() < ipv4HeaderLength || quint8(packet[0]) >> 4 != 4 || quint8(packet[9]) != udpProtocol)
        return std::nullopt;
    // The low four bits count 32-bit words: 5 gives 20 bytes, 6 gives 24, so UDP starts after any
    // options.
    const int headerLength = (quint8(packet[0]) & 0xf) * 4;
    const int length = read16(packet, 2);
    // Keeps the eight UDP header bytes read below inside the packet.
    if (headerLength < ipv4HeaderLength || length > packet.size() || length < headerLength + udpHeaderLength)
        return std::nullopt;
    Datagram datagram;
    datagram.source = read32(packet, 12);
    datagram.destination = read32(packet, 16);
    datagram.sourcePort = read16(packet, headerLength);
    datagram.destinationPort = read16(packet, headerLength + 2);
    const int udpLength = read16(packet, headerLength + 4);
    // A UDP length of 8 means an empty payload; bytes after the UDP part are dropped.
    if (udpLength < udpHeaderLength || headerLength + udpLength > length)
        return std::nullopt;
    datagram.payload = packet.mid(headerLength + udpHeaderLength, udpLength - udpHeaderLength);
    return datagram;
}

} // namespace ipv4udp
