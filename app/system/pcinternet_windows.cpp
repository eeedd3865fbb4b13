// The PC's connectivity from Windows' Network List Manager, read at each check: one call
// into the Network List Service, which keeps the answer that Windows' own tray shows.

#include "system/pcinternet.h"

#include <windows.h>
#include <objbase.h>
#include <netlistmgr.h>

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
