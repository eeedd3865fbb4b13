/*
 * Translates what NetworkManager or the Windows network list reports into one PcConnectivity, and
 * keeps the latest state with its wording for the log. A reader hands both to set(), which signals
 * only when one of them differs. The resolv.conf parser works on the text alone and touches no
 * state.
 */
#include "system/pcinternet.h"

#include <QStringList>

namespace {

// NLM_CONNECTIVITY as netlistmgr.h has it; the Windows reader checks them against the header.
const struct {
    int flag;
    const char *name;
} networkListFlags[] = {
    { 0x1, "IPV4_NOTRAFFIC" },
    { 0x2, "IPV6_NOTRAFFIC" },
    { 0x10, "IPV4_SUBNET" },
    { 0x20, "IPV4_LOCALNETWORK" },
    { 0x40, "IPV4_INTERNET" },
    { 0x100, "IPV6_SUBNET" },
    { 0x200, "IPV6_LOCALNETWORK" },
    { 0x400, "IPV6_INTERNET" },
};
const int internetFlags = 0x40 | 0x400;
const int networkFlags = 0x10 | 0x20 | 0x100 | 0x200;

} // namespace

bool lacksInternet(PcConnectivity connectivity)
{
    // Unknown gives false: a system that cannot tell is no proof of a lack.
    return connectivity == PcConnectivity::NoNetwork || connectivity == PcConnectivity::Portal
        || connectivity == PcConnectivity::Limited;
}

PcConnectivity connectivityFromNetworkManager(uint value)
{
    switch (value) {
    case 1:
        return PcConnectivity::NoNetwork;
    case 2:
        return PcConnectivity::Portal;
    case 3:
        return PcConnectivity::Limited;
    case 4:
        return PcConnectivity::Internet;
    default:
        return PcConnectivity::Unknown;
    }
}

// Windows tells no portal here; a network without the internet is what its tray calls
// "No internet access".
PcConnectivity connectivityFromNetworkList(int flags)
{
    // Tested first because flags combine: 0x50 has both a subnet and the internet, and counts as
    // Internet.
    if (flags & internetFlags)
        return PcConnectivity::Internet;
    if (flags & networkFlags)
        return PcConnectivity::Limited;
    return PcConnectivity::NoNetwork;
}

QString networkListFlagNames(int flags)
{
    QStringList names;
    for (const auto &known : networkListFlags) {
        if (flags & known.flag)
            names << QLatin1String(known.name);
    }
    // Bits outside the table still reach the log: 0x840 gives "IPV4_INTERNET|0x800".
    const int unknown = flags & ~(internetFlags | networkFlags | 0x1 | 0x2);
    if (unknown)
        names << QStringLiteral("0x%1").arg(unknown, 0, 16);
    return names.isEmpty() ? QStringLiteral("DISCONNECTED") : names.join(QLatin1Char('|'));
}

void PcInternet::set(PcConnectivity connectivity, const QString &report)
{
    if (connectivity == current && report == words)
        return;
    // Both are stored before the signal, so that a slot reading connectivity() and report() gets
    // the new pair.
    current = connectivity;
    words = report;
    emit changed();
}

QStringList nameserversFromResolvConf(const QByteArray &text)
{
    QStringList servers;
    for (const QByteArray &line : text.split('\n')) {
        // Tabs and runs of blanks become single spaces, so the address is the second word; a
        // commented-out line fails on its first.
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() >= 2 && words.first() == "nameserver")
            servers << QString::fromLatin1(words.at(1));
    }
    return servers;
}
