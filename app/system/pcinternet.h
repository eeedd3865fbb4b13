#ifndef PCINTERNET_H
#define PCINTERNET_H

#include <QObject>
#include <QString>
#include <QStringList>

// What the operating system says of the PC's own internet.
enum class PcConnectivity {
    Unknown,    // the system cannot tell (no NetworkManager, a failed call): claim nothing
    Internet,
    NoNetwork,  // on no network at all
    Portal,     // a network that asks for a sign-in first (a captive portal)
    Limited     // a network without a way to the internet (the router, the provider)
};

// Whether the system says that the PC has no internet to share.
bool lacksInternet(PcConnectivity connectivity);

// From NetworkManager's Connectivity property (0 unknown, 1 none, 2 portal, 3 limited, 4 full).
PcConnectivity connectivityFromNetworkManager(uint value);
// From the Network List Manager's NLM_CONNECTIVITY flags.
PcConnectivity connectivityFromNetworkList(int flags);
// The flags' names, for the log.
QString networkListFlagNames(int flags);
// The "nameserver" lines of resolv.conf(5), in their order.
QStringList nameserversFromResolvConf(const QByteArray &text);

class PcInternetReader;

// Reads the PC's connectivity as the system reports it: NetworkManager over D-Bus, which
// tells of each change; Windows' Network List Manager, read at each refresh().
// The readers are files of their own, one per system.
class PcInternet : public QObject
{
    Q_OBJECT

public:
    explicit PcInternet(QObject *parent = nullptr);
    ~PcInternet();

    PcConnectivity connectivity() const { return current; }
    // The system's own words for it, for the log.
    QString report() const { return words; }
    // At each check: a system without events of its own is read now.
    void refresh();
    // Reads the PC's DNS servers again, in the system's order; dnsServersRead() tells them.
    // Also read once at the start.
    void readDnsServers();

signals:
    // The system reported something new; connectivity() and report() tell what.
    void changed();
    // The servers may be loopback ones or IPv6: the caller picks what it can use.
    void dnsServersRead(const QStringList &servers);

private:
    friend class PcInternetReader;
    friend class TestMainWindow;  // draws the state of each kind

    void set(PcConnectivity connectivity, const QString &report);

    PcConnectivity current = PcConnectivity::Unknown;
    QString words;
    PcInternetReader *reader;
};

#endif // PCINTERNET_H
