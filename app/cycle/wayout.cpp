/*
 * Classifies a peer address as inside or outside the listed ranges, and corrects the system's
 * connectivity verdict with that kind of evidence. Neither function keeps state: the caller
 * remembers when an outside peer was last seen and passes in the elapsed time.
 */
#include "cycle/wayout.h"

#include <QPair>

namespace {

using Range = QPair<QHostAddress, int>;

// Ranges that no connection to the internet lies in.
const Range insideRanges[] = {
    QHostAddress::parseSubnet(QStringLiteral("0.0.0.0/8")),
    QHostAddress::parseSubnet(QStringLiteral("10.0.0.0/8")),
    QHostAddress::parseSubnet(QStringLiteral("100.64.0.0/10")),   // the provider's shared range
    QHostAddress::parseSubnet(QStringLiteral("127.0.0.0/8")),
    QHostAddress::parseSubnet(QStringLiteral("169.254.0.0/16")),
    QHostAddress::parseSubnet(QStringLiteral("172.16.0.0/12")),
    QHostAddress::parseSubnet(QStringLiteral("192.168.0.0/16")),
    QHostAddress::parseSubnet(QStringLiteral("224.0.0.0/3")),     // multicast, reserved, broadcast
    QHostAddress::parseSubnet(QStringLiteral("::/128")),
    QHostAddress::parseSubnet(QStringLiteral("::1/128")),
    QHostAddress::parseSubnet(QStringLiteral("fc00::/7")),
    QHostAddress::parseSubnet(QStringLiteral("fe80::/10")),
    QHostAddress::parseSubnet(QStringLiteral("ff00::/8")),
};

} // namespace

bool isOutsideAddress(const QHostAddress &address)
{
    if (address.isNull())
        return false;
    // An IPv4 peer of a dual-stack socket is seen as ::ffff:a.b.c.d.
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    const QHostAddress plain = mapped ? QHostAddress(v4) : address;
    for (const Range &range : insideRanges) {
        if (plain.isInSubnet(range))
            return false;
    }
    return true;
}

PcConnectivity weighedConnectivity(PcConnectivity system, bool outsideNow, qint64 msSinceOutside)
{
    // The lower bound keeps -1 from passing as very recent. An age of 59999 still counts, 60000 no
    // longer does.
    const bool wayOut = outsideNow || (msSinceOutside >= 0 && msSinceOutside < wayOutMemoryMs);
    return system == PcConnectivity::Limited && wayOut ? PcConnectivity::Internet : system;
}
