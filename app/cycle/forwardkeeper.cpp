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
    });
}

void ForwardKeeper::putBackMissing()
{
    QList<quint16> missing;
    for (const quint16 port : forwardedPorts) {
        if (!PortOwner::isListenedOn(port))
            missing.append(port);
    }
    if (const quint16 port = retry.next(missing, clock.elapsed()))
        processHelper.putBackForward(port);
}
