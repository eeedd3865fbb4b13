/*
 * Restores at most one forward per call: the first of three local ports that nobody listens on,
 * then it returns.
 */
#include "forwardkeeper.h"

#include "portowner.h"
#include "processhelper.h"

ForwardKeeper::ForwardKeeper(ProcessHelper &processHelper, QObject *parent)
    : QObject(parent)
    , processHelper(processHelper)
{
}

void ForwardKeeper::putBackMissing()
{
    for (const quint16 port : { 54345, 54346, 54347 }) {
        if (!PortOwner::isListenedOn(port)) {
            processHelper.putBackForward(port);
            return;
        }
    }
}
