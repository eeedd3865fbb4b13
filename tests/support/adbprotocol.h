#ifndef ADBPROTOCOL_H
#define ADBPROTOCOL_H

// adb's transport protocol as a device speaks it: message commands, limits and framing.

#include <QByteArray>
#include <QString>

// Message commands, as the four characters read in little-endian order.
constexpr quint32 A_CNXN = 0x4e584e43;
constexpr quint32 A_OPEN = 0x4e45504f;
constexpr quint32 A_OKAY = 0x59414b4f;
constexpr quint32 A_CLSE = 0x45534c43;
constexpr quint32 A_WRTE = 0x45545257;
constexpr quint32 A_AUTH = 0x48545541;

// AUTH's arg0.
constexpr quint32 kAuthToken = 1;
constexpr quint32 kAuthSignature = 2;
constexpr quint32 kAuthRsaPublicKey = 3;
constexpr int kTokenSize = 20;

// The first protocol version. From 0x01000001 on, senders may leave the checksum
// at zero; answering with the old version keeps checksums on in both directions,
// so a framing fault shows up as a checksum error rather than as garbage.
constexpr quint32 kVersion = 0x01000000;
constexpr quint32 kMaxPayload = 256 * 1024;
constexpr int kHeaderSize = 24;

inline quint32 checksum(const QByteArray &data)
{
    quint32 sum = 0;
    for (char c : data)
        sum += static_cast<quint8>(c);
    return sum;
}

// adb's framing of a string: its length as four hex digits, then the bytes.
inline QByteArray protocolString(const QByteArray &text)
{
    return QByteArray::number(text.size(), 16).rightJustified(4, '0') + text;
}

inline QByteArray fail(const QString &reason)
{
    return "FAIL" + protocolString(reason.toUtf8());
}

#endif // ADBPROTOCOL_H
