#include "relaylauncher.h"

#include "processhelper.h"

#include <QTimer>

namespace {

// The relay listens within milliseconds of its start; one that does not within
// seconds is not going to.
const int probeInterval = 100;
const int startTimeout = 3000;

} // namespace

RelayLauncher::RelayLauncher(ProcessHelper &processHelper, QObject *parent)
    : QObject(parent)
    , processHelper(processHelper)
    , probe(31416)
{
    connect(&probe, &PortProbe::finished, this, &RelayLauncher::handleProbe);
}

void RelayLauncher::launch(RelayState previous)
{
    if (processHelper.isRelayRunning() && previous == RelayState::Listening) {
        emit finished(RelayState::Listening);
        return;
    }
    // A relay of ours that runs but was never seen listening gets another look; for
    // a new one the port must be free first, or the rule would lead to a stranger.
    state = processHelper.isRelayRunning() ? RelayState::Starting : RelayState::Unknown;
    launching = true;
    wait.start();
    probe.probe();
}

void RelayLauncher::handleProbe(bool listening)
{
    if (!launching)
        return;
    if (state == RelayState::Unknown) {
        if (listening) {
            state = RelayState::PortTaken;
        } else if (!processHelper.startRelay()) {
            state = RelayState::CannotStart;
        } else {
            state = RelayState::Starting;
            wait.start();
            QTimer::singleShot(probeInterval, &probe, &PortProbe::probe);
            return;
        }
    } else if (!processHelper.isRelayRunning()) {
        // It died at once: most likely someone took the port meanwhile.
        state = listening ? RelayState::PortTaken : RelayState::CannotStart;
    } else if (listening) {
        state = RelayState::Listening;
    } else if (wait.elapsed() >= startTimeout) {
        state = RelayState::CannotStart;
    } else {
        QTimer::singleShot(probeInterval, &probe, &PortProbe::probe);
        return;
    }
    launching = false;
    emit finished(state);
}
