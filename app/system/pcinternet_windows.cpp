// The PC's connectivity from Windows' Network List Manager, read at each check on a thread of
// its own: one call into the Network List Service, which keeps the answer that Windows' own
// tray shows.

#include "system/pcinternet.h"

#include <QElapsedTimer>
#include <QThread>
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

// Lives in a thread of its own: the Network List Service may answer slowly, or not be up yet
// at sign-in, and the window must not wait for it.
class PcInternetReader : public QObject
{
    Q_OBJECT

public:
    ~PcInternetReader() override { release(); }

    // In the reader's thread.
    void read()
    {
        if (!comInitialized)
            comInitialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        // A service that was not there at sign-in may be there now: asked again, not too often.
        if (!manager && (!lastCreate.isValid() || lastCreate.elapsed() >= createRetryMs)) {
            lastCreate.start();
            created = CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                                       reinterpret_cast<void **>(&manager));
            if (FAILED(created))
                manager = nullptr;
        }
        if (!manager) {
            emit answered(int(PcConnectivity::Unknown), failure("CoCreateInstance", created));
            return;
        }
        NLM_CONNECTIVITY flags = NLM_CONNECTIVITY_DISCONNECTED;
        const HRESULT result = manager->GetConnectivity(&flags);
        if (FAILED(result)) {
            emit answered(int(PcConnectivity::Unknown), failure("GetConnectivity", result));
            return;
        }
        emit answered(int(connectivityFromNetworkList(int(flags))),
                      QStringLiteral("Network List Manager: ") + networkListFlagNames(int(flags)));
    }

    // In the reader's thread, as it ends.
    void release()
    {
        if (manager)
            manager->Release();
        manager = nullptr;
        if (comInitialized)
            CoUninitialize();
        comInitialized = false;
    }

    // In the owner's thread: the thread it reads in, and whether a read is under way (one at
    // a time; one that takes long leaves the last answer standing).
    QThread *thread = nullptr;
    bool reading = false;

signals:
    void answered(int connectivity, const QString &report);

private:
    static constexpr qint64 createRetryMs = 10000;

    INetworkListManager *manager = nullptr;
    HRESULT created = S_OK;
    QElapsedTimer lastCreate;
    bool comInitialized = false;
};

PcInternet::PcInternet(QObject *parent)
    : QObject(parent)
    , reader(new PcInternetReader)
{
    reader->thread = new QThread;
    reader->moveToThread(reader->thread);
    connect(reader->thread, &QThread::finished, reader, [this] { reader->release(); }, Qt::DirectConnection);
    connect(reader, &PcInternetReader::answered, this, [this](int connectivity, const QString &report) {
        reader->reading = false;
        // Another network most often brings other DNS servers; the service tells no change of them alone.
        const bool other = report != words;
        set(PcConnectivity(connectivity), report);
        if (other)
            readDnsServers();
    });
    reader->thread->start();
    // Told once the owner's user is wired to it.
    QTimer::singleShot(0, this, &PcInternet::readDnsServers);
}

PcInternet::~PcInternet()
{
    QThread *thread = reader->thread;
    thread->quit();
    // A reader stuck in the service is left to the program's end rather than waited for.
    if (!thread->wait(1000))
        return;
    delete reader;
    delete thread;
}

// At each check; the answer comes when the service gives it.
void PcInternet::refresh()
{
    if (reader->reading)
        return;
    reader->reading = true;
    QMetaObject::invokeMethod(reader, [this] { reader->read(); }, Qt::QueuedConnection);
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

#include "pcinternet_windows.moc"
