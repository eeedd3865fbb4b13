#ifndef RELAYLAUNCHER_H
#define RELAYLAUNCHER_H

#include "connectioncheck.h"
#include "portprobe.h"

#include <QElapsedTimer>
#include <QObject>

class ProcessHelper;

// Sees to it that our relay runs and listens on its port before the rule leads there:
// starts it when the port is free, then waits for it to listen.
class RelayLauncher : public QObject
{
    Q_OBJECT

public:
    RelayLauncher(ProcessHelper &processHelper, QObject *parent = nullptr);

    // Given how the relay stood after the previous attempt; finished() tells the outcome,
    // at once when our relay runs and was seen listening before.
    void launch(RelayState previous);

signals:
    void finished(RelayState state);

private:
    void handleProbe(bool listening);

    ProcessHelper &processHelper;
    PortProbe probe;
    RelayState state = RelayState::Unknown;
    QElapsedTimer wait;
    bool launching = false;
};

#endif // RELAYLAUNCHER_H
