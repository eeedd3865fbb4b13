// The PC's connectivity from Windows' Network List Manager, read at each check: one call
// into the Network List Service, which keeps the answer that Windows' own tray shows.

#include "system/pcinternet.h"

#include <QTimer>

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <objbase.h>
#include <netlistmgr.h>

#include <vector>

static_assert(NLM_CONNECTIVITY_IPV4_NOTRAFFIC == 0x1 && NLM_CONNECTIVITY_IPV6_NOTRAFFIC == 0x2
                      && NLM_CONNECTIVITY_IPV4_SUBNET == 0x10 && NLM_CONNECTIVITY_IPV4_LOCALNETWORK == 0x20
                      && NLM_CONNECTIVITY_IPV4_INTERNET == 0x40 && NLM_CONNECTIVITY_IPV6_SUBNET == 0x100
                      && NLM_CONNECTIVITY_IPV6_LOCALNETWORK == 0x200 && NLM_CONNECTIVITY_IPV6_INTERNET == 0x400,
              "the flags that connectivityFromNetworkList() reads");

namespace {

QString failure(const char *call, HRESULT result)
{
    return QStringLiteral("Network List Manager: ошибка %1, 0x%2")
            .arg(QLatin1String(call))
            .arg(quint32(result), 8, 16, QLatin1Char('0'));
}

} // namespace

class PcInternetReader
{
public:
    PcInternetReader()
    {
        // Qt's window system has the thread in COM already; this only pairs with the uninitialise.
        const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        comInitialized = SUCCEEDED(com);
        created = CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                                   reinterpret_cast<void **>(&manager));
        if (FAILED(created))
            manager = nullptr;
    }

    ~PcInternetReader()
    {
        if (manager)
            manager->Release();
        if (comInitialized)
            CoUninitialize();
    }

    INetworkListManager *manager = nullptr;
    HRESULT created = S_OK;
    bool comInitialized = false;
};

PcInternet::PcInternet(QObject *parent)
    : QObject(parent)
    , reader(new PcInternetReader)
{
    // Told once the owner's user is wired to it.
    QTimer::singleShot(0, this, &PcInternet::readDnsServers);
}

PcInternet::~PcInternet()
{
    delete reader;
}

void PcInternet::refresh()
{
    if (!reader->manager) {
        set(PcConnectivity::Unknown, failure("CoCreateInstance", reader->created));
        return;
    }
    NLM_CONNECTIVITY flags = NLM_CONNECTIVITY_DISCONNECTED;
    const HRESULT result = reader->manager->GetConnectivity(&flags);
    if (FAILED(result)) {
        set(PcConnectivity::Unknown, failure("GetConnectivity", result));
        return;
    }
    set(connectivityFromNetworkList(int(flags)), QStringLiteral("Network List Manager: ") + networkListFlagNames(int(flags)));
}

// The DNS servers of the adapters that are up and lead somewhere (a default gateway), in the
// system's adapter order: those that Windows itself asks.
void PcInternet::readDnsServers()
{
    const ULONG flags = GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // The table may grow between the two calls.
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                      reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()), &size);
    }
    QStringList servers;
    if (result == NO_ERROR) {
        for (auto *adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()); adapter; adapter = adapter->Next) {
            if (adapter->OperStatus != IfOperStatusUp || !adapter->FirstGatewayAddress)
                continue;
            for (auto *server = adapter->FirstDnsServerAddress; server; server = server->Next) {
                const SOCKADDR *address = server->Address.lpSockaddr;
                if (!address || address->sa_family != AF_INET)
                    continue;
                const auto *bytes = reinterpret_cast<const unsigned char *>(
                        &reinterpret_cast<const sockaddr_in *>(address)->sin_addr);
                servers << QStringLiteral("%1.%2.%3.%4").arg(bytes[0]).arg(bytes[1]).arg(bytes[2]).arg(bytes[3]);
            }
        }
    }
    emit dnsServersRead(servers);
}
