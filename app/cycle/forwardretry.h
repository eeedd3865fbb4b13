#ifndef FORWARDRETRY_H
#define FORWARDRETRY_H

#include <QHash>
#include <QList>
#include <QtGlobal>

// Which forward of ours to set again next. A port whose forward could not be set (inside a
// range that Windows reserves for Hyper-V, WSL or Docker, or the local end of another
// connection) is left alone for a while: it costs one adb run a minute rather than one a
// check, and the other missing ports are put back meanwhile. Fed with the time
// (milliseconds on a steady clock); it keeps no clock of its own.
class ForwardRetry
{
public:
    // How long a port whose forward failed is left alone.
    static const qint64 pauseMs = 60000;

    // The first of the missing ports, in their order, that is not being left alone; 0 when none.
    // A port that stands again (set by a setup pass, say) is forgotten: a later loss of it is
    // put back at once.
    quint16 next(const QList<quint16> &missing, qint64 now);
    // The put-back of the port's forward has ended: set, or failed.
    void finished(quint16 port, bool set, qint64 now);

private:
    QHash<quint16, qint64> failedAt;
};

#endif // FORWARDRETRY_H
