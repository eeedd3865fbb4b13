// Systems whose tables the program does not read: nothing is known.

#include "process/portowner.h"

PortOwner PortOwner::find(quint16 port, qint64 likelyProcessId)
{
    Q_UNUSED(port);
    Q_UNUSED(likelyProcessId);
    return PortOwner();
}

// Not known here: taken as held, so that nothing is set again for it at every check.
bool PortOwner::isListenedOn(quint16 port)
{
    Q_UNUSED(port);
    return true;
}

QString PortOwner::executableOf(qint64 processId)
{
    Q_UNUSED(processId);
    return QString();
}

bool PortOwner::end() const
{
    return false;
}

QList<QByteArray> PortOwner::socketsOf(qint64 processId)
{
    Q_UNUSED(processId);
    return {};
}

bool PortOwner::hasClient(quint16 port, qint64 processId)
{
    Q_UNUSED(port);
    Q_UNUSED(processId);
    return false;
}

bool PortOwner::hasOutsideConnection(qint64 processId)
{
    Q_UNUSED(processId);
    return false;
}
