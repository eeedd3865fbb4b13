#ifndef PORTOWNER_P_H
#define PORTOWNER_P_H

// What the system readers of PortOwner share: reading the rows of the tables, apart from
// how each system hands them over.

#include <QByteArray>
#include <QtGlobal>

namespace PortTable {

// A listener on another address leaves loopback free; one on every address does not.
bool isLoopbackOrAny(const quint8 *address, bool ipv6);
// An address on the internet: none of loopback, any, link-local, the private ranges
// (10/8, 172.16/12, 192.168/16; fc00::/7) or the shared 100.64/10 behind a provider's NAT.
bool isOutside(const quint8 *address, bool ipv6);

// One line of Linux's /proc/net/tcp or tcp6.
struct Row {
    QByteArray localAddress;  // hex, as the kernel prints it
    quint16 localPort = 0;
    QByteArray remoteAddress; // hex
    QByteArray state;         // "0A" listening, "01" established
    uint uid = 0;
    QByteArray socketLink;    // "socket:[INODE]", as a descriptor of its process reads
};

bool parseRow(const QByteArray &line, Row *row);

// The row of the table's text that listens on the port on loopback or every address.
bool findListener(const QByteArray &table, bool ipv6, quint16 port, Row *listener);

} // namespace PortTable

#endif // PORTOWNER_P_H
