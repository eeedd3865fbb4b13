#ifndef WAYOUT_H
#define WAYOUT_H

#include "system/pcinternet.h"

#include <QHostAddress>

// Whether a connection to this address proves a way out of the PC's networks: neither
// loopback, link-local, a private or shared range, nor multicast or reserved.
bool isOutsideAddress(const QHostAddress &address);

// How long a relay's connection to an outside address still proves the way out.
inline constexpr qint64 wayOutMemoryMs = 60000;

// The PC's internet as the state shows it. The system's "limited" may come of its own probe
// being blocked (DNS filtering, a firewall, a proxy, active probing turned off) while the
// terminal's traffic flows: our relay's established connection to an outside address, now
// or within the last minute (msSinceOutside; -1: never), outweighs it. A portal is not
// outweighed (it answers connections to any address itself), nor is no network at all.
PcConnectivity weighedConnectivity(PcConnectivity system, bool outsideNow, qint64 msSinceOutside);

#endif // WAYOUT_H
