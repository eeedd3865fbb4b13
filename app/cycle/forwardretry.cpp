/*
 * Failure times stored by finished() decide which missing port next() offers.
 */
#include "cycle/forwardretry.h"

#include <iterator>

quint16 ForwardRetry::next(const QList<quint16> &missing, qint64 now)
{
    for (auto failed = failedAt.begin(); failed != failedAt.end();)
        failed = missing.contains(failed.key()) ? std::next(failed) : failedAt.erase(failed);
    for (const quint16 port : missing) {
        const auto failed = failedAt.constFind(port);
        // A failure at 5000 holds its port back until now reaches 65000.
        if (failed == failedAt.cend() || now - *failed >= pauseMs)
            return port;
    }
    return 0;
}

void ForwardRetry::finished(quint16 port, bool set, qint64 now)
{
    // Another failure overwrites the stored time, so the pause starts over.
    if (set)
        failedAt.remove(port);
    else
        failedAt.insert(port, now);
}
