/*
 * Finds which forwarded ports nobody listens on and sends at most one of them to be forwarded
 * again per call, with the outcome and its time handed back to the retry state that picks the
 * next.
 */
#include "cycle/forwardkeeper.h"

#include "process/portowner.h"
#include "process/processhelper.h"

ForwardKeeper::ForwardKeeper(ProcessHelper &processHelper, QObject *parent)
    : QObject(parent)
    , processHelper(processHelper)
{
    clock.start();
}

void ForwardKeeper::putBackMissing()
{
    QList<quint16> missing;
    for (const quint16 port : forwardedPorts) {
        if (!PortOwner::isListenedOn(port))
            missing.append(port);
    }
    const quint16 port = retry.next(missing, clock.elapsed());
    // Zero stands for no port to try now, so no command is run.
    if (!port)
        return;
    processHelper.forwardPort(port, [this, port](const RunResult &result) {
        // The setup pass's own forward of that port, still running, sets it.
        if (result.started)
            retry.finished(port, result.succeeded(), clock.elapsed());
    });
}
