#include "cycle/forwardkeeper.h"

#include "process/portowner.h"
#include "process/processhelper.h"

ForwardKeeper::ForwardKeeper(ProcessHelper &processHelper, QObject *parent)
    : QObject(parent)
    , processHelper(processHelper)
{
    clock.start();
    connect(&processHelper, &ProcessHelper::forwardPutBack, this, [this](quint16 port, bool set) {
        retry.finished(port, set, clock.elapsed());
        if (running)
            putBackNext();
    });
}

void ForwardKeeper::putBackMissing()
{
    if (running)
        return;
    tried.clear();
    putBackNext();
}

void ForwardKeeper::setAll()
{
    all = true;
    tried.clear();
    if (!running)
        putBackNext();
}

void ForwardKeeper::putBackNext()
{
    QList<quint16> missing;
    for (const quint16 port : forwardedPorts) {
        if (all || !PortOwner::isListenedOn(port))
            missing.append(port);
    }
    const quint16 port = retry.next(missing, clock.elapsed(), tried);
    tried.append(port);
    running = port && processHelper.putBackForward(port);
    all = all && running;
}
