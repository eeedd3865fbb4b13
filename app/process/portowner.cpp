/*
 * Reads the text of Linux's TCP tables and holds the small decisions about a port's owner. The
 * scans pass over lines by a substring test, split the rest with parseRow, then check the parsed
 * fields, since a substring may match in the wrong column. Addresses stay hexadecimal in a row
 * until readAddress turns them into bytes for the range tests. Rows yield socket links, which
 * callers compare with those of a process's descriptors.
 */
#include "process/portowner.h"
#include "process/portowner_p.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cstring>

namespace {

// Most lines are connections of other ports: passed over before they are split.
QByteArray portField(quint16 port)
{
    // The table prints ports as four upper-case hex digits, so 80 becomes ":0050 " with the space
    // that ends the field.
    return ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0') + ' ';
}

// Parses a hexadecimal address of /proc/net/tcp*: 32-bit words, each printed in the
// machine's own byte order, so copying the words back gives the address's bytes.
bool readAddress(const QByteArray &hex, quint8 *address, int size)
{
    if (hex.size() != size * 2)
        return false;
    for (int word = 0; word < size / 4; ++word) {
        bool ok = false;
        const quint32 value = hex.mid(word * 8, 8).toUInt(&ok, 16);
        if (!ok)
            return false;
        std::memcpy(address + word * 4, &value, 4);
    }
    return true;
}

} // namespace

bool PortTable::isLoopbackOrAny(const quint8 *address, bool ipv6)
{
    if (!ipv6)
        return address[0] == 127 || (address[0] | address[1] | address[2] | address[3]) == 0;
    // An IPv4 address mapped into IPv6 is judged by its last four bytes, under the IPv4 rules.
    static const quint8 mapped[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
    if (std::equal(mapped, mapped + 12, address))
        return isLoopbackOrAny(address + 12, false);
    for (int i = 0; i < 15; ++i) {
        if (address[i] != 0)
            return false;
    }
    // After fifteen zero bytes, 0 is :: (every address) and 1 is ::1 (loopback).
    return address[15] <= 1;
}

bool PortTable::isOutside(const quint8 *address, bool ipv6)
{
    static const quint8 mapped[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
    if (ipv6 && std::equal(mapped, mapped + 12, address))
        return isOutside(address + 12, false);
    if (isLoopbackOrAny(address, ipv6))
        return false;
    // Unique local fc00::/7 and link-local fe80::/10 are not outside.
    if (ipv6)
        return !((address[0] & 0xfe) == 0xfc || (address[0] == 0xfe && (address[1] & 0xc0) == 0x80));
    // The masks cover whole ranges: for 172.20.x.x, 20 & 0xf0 is 16, and for 100.100.x.x, 100 &
    // 0xc0 is 64, so neither is outside.
    return !(address[0] == 10 || (address[0] == 172 && (address[1] & 0xf0) == 16)
             || (address[0] == 192 && address[1] == 168) || (address[0] == 169 && address[1] == 254)
             || (address[0] == 100 && (address[1] & 0xc0) == 64));
}

// sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
bool PortTable::parseRow(const QByteArray &line, Row *row)
{
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() < 10)
        return false;
    const QList<QByteArray> local = fields.at(1).split(':');
    bool portOk = false;
    bool uidOk = false;
    row->localPort = quint16(local.size() == 2 ? local.at(1).toUInt(&portOk, 16) : 0);
    row->uid = fields.at(7).toUInt(&uidOk);
    // The heading line is dropped here, as its local_address has no port. portOk is true only when
    // there were two parts, so at(1) exists by then.
    if (!portOk || !uidOk || local.at(1).size() != 4)
        return false;
    row->localAddress = local.at(0);
    row->remoteAddress = fields.at(2).split(':').value(0);
    row->state = fields.at(3);
    row->socketLink = "socket:[" + fields.at(9) + ']';
    return true;
}

bool PortTable::findListener(const QByteArray &table, bool ipv6, quint16 port, Row *listener)
{
    const QByteArray field = portField(port);
    for (const QByteArray &line : table.split('\n')) {
        Row row;
        quint8 address[16];
        // The cheap substring tests come first, and readAddress must fill the bytes before
        // isLoopbackOrAny reads them. A listener bound to another single address is passed over.
        if (!line.contains(field) || !line.contains(" 0A ") || !parseRow(line, &row)
                || row.state != "0A" || row.localPort != port // TCP_LISTEN
                || !readAddress(row.localAddress, address, ipv6 ? 16 : 4) || !isLoopbackOrAny(address, ipv6))
            continue;
        *listener = row;
        return true;
    }
    return false;
}

QList<QByteArray> PortOwner::establishedSockets(const QByteArray &table, quint16 port)
{
    QList<QByteArray> sockets;
    const QByteArray field = portField(port);
    for (const QByteArray &line : table.split('\n')) {
        PortTable::Row row;
        // The field may be the remote end's: only the parsed local port counts.
        if (line.contains(field) && line.contains(" 01 ") && PortTable::parseRow(line, &row)
                && row.state == "01" && row.localPort == port)
            sockets.append(row.socketLink);
    }
    return sockets;
}

QList<QByteArray> PortOwner::outsideSockets(const QByteArray &table, bool ipv6)
{
    QList<QByteArray> sockets;
    for (const QByteArray &line : table.split('\n')) {
        PortTable::Row row;
        quint8 address[16];
        // Connections from any local port count here: only the remote end decides.
        if (line.contains(" 01 ") && PortTable::parseRow(line, &row) && row.state == "01"
                && readAddress(row.remoteAddress, address, ipv6 ? 16 : 4) && PortTable::isOutside(address, ipv6))
            sockets.append(row.socketLink);
    }
    return sockets;
}

bool PortOwner::isHeldBy(qint64 runningProcessId, qint64 ownerId, const QString &ownerUser)
{
    // With process 1200 running, owner 0 without a user counts as its own; owner 0 with a user
    // named does not.
    return runningProcessId > 0 && (ownerId == runningProcessId || (ownerId == 0 && ownerUser.isEmpty()));
}

QString PortOwner::displayName() const
{
    if (!program.isEmpty())
        return QFileInfo(program).fileName();
    if (pid > 0)
        return QStringLiteral("PID %1").arg(pid);
    // Empty for a free port, where neither program, process nor user is set.
    return user;
}

QString PortOwner::folderAndNameOf(const QString &path)
{
    const QFileInfo file(path);
    return QDir::toNativeSeparators(file.dir().dirName() + QLatin1Char('/') + file.fileName());
}

bool PortOwner::runs(const QString &path) const
{
    // Two paths to no file at all would compare equal.
    return !program.isEmpty() && QFileInfo::exists(path) && QFileInfo(program) == QFileInfo(path);
}
