#include "process/relaylauncher.h"

#include "process/portowner.h"
#include "process/processhelper.h"

#include <QDir>
#include <QStringList>
#include <QTimer>

#include <utility>

namespace {

// The relay listens within milliseconds of its start; one that does not within
// seconds is not going to.
const int probeInterval = 100;
const int startTimeout = 3000;
const quint16 relayPort = 31416;
const qint64 tableLookInterval = 10000;

// For another user's program that the system does not show, that user.
QString nameOf(const PortOwner &owner)
{
    if (owner.executable().isEmpty() && owner.processId() == 0 && !owner.userName().isEmpty())
        return QStringLiteral("программа пользователя %1").arg(owner.userName());
    return owner.displayName();
}

// For the log: the whole path, the process and its user, as far as the system tells them.
QString detailsOf(const PortOwner &owner)
{
    QStringList parts;
    if (!owner.executable().isEmpty())
        parts << QDir::toNativeSeparators(owner.executable());
    if (owner.processId() > 0)
        parts << QStringLiteral("PID %1").arg(owner.processId());
    if (!owner.userName().isEmpty())
        parts << QStringLiteral("пользователь %1").arg(owner.userName());
    return parts.join(QStringLiteral(", "));
}

} // namespace

RelayLauncher::RelayLauncher(ProcessHelper &processHelper, QObject *parent)
    : QObject(parent)
    , processHelper(processHelper)
{
}

void RelayLauncher::launch(RelayState previous, std::function<void(RelayState)> done)
{
    if (processHelper.isRelayRunning() && previous == RelayState::Listening) {
        done(RelayState::Listening);
        return;
    }
    // A relay of ours that runs but was never seen listening gets another look; for
    // a new one the port must be free first, or the rule would lead to a stranger.
    state = processHelper.isRelayRunning() ? RelayState::Starting : RelayState::Unknown;
    launched = std::move(done);
    wait.start();
    probe();
}

bool RelayLauncher::hasClient()
{
    if (!processHelper.isRelayRunning())
        return false;
    // On Linux the kernel walks its whole hash of connections to write the table, milliseconds
    // at every check. A client that comes, or goes and is closed, adds or drops a socket of the
    // relay's, so while the relay's sockets stay the same, so does the answer; a client gone
    // from a relay that keeps its socket open is found by the look every 10 s.
    const qint64 relay = processHelper.relayProcessId();
    const QList<QByteArray> sockets = PortOwner::socketsOf(relay);
    if (sockets.isEmpty() || relay != clientLook.relay || sockets != clientLook.sockets
            || clientLook.age.hasExpired(tableLookInterval)) {
        clientLook.relay = relay;
        clientLook.sockets = sockets;
        clientLook.client = PortOwner::hasClient(relayPort, relay);
        clientLook.age.start();
    }
    return clientLook.client;
}

void RelayLauncher::probe()
{
    if (!launched)
        return;
    const qint64 relayId = processHelper.isRelayRunning() ? processHelper.relayProcessId() : 0;
    const PortOwner owner = PortOwner::find(relayPort, relayId);
    // The relay exits when it cannot bind its port: while ours runs, a listener whose owner
    // the table does not name (wine's) is ours.
    const bool ours = owner.isHeld() && PortOwner::isHeldBy(relayId, owner.processId(), owner.userName());
    holder = owner.isHeld() && !ours ? nameOf(owner) : QString();
    holderDetails = owner.isHeld() && !ours ? detailsOf(owner) : QString();
    const bool timedOut = wait.elapsed() >= startTimeout;
    if (state == RelayState::Unknown) {
        if (owner.isHeld() && owner.runs(processHelper.relayPath()) && !timedOut) {
            // An earlier copy's relay, left behind: ended, and ours takes its place once the port is free.
            owner.end();
            QTimer::singleShot(probeInterval, this, &RelayLauncher::probe);
            return;
        }
        if (owner.isHeld()) {
            state = RelayState::PortTaken;
        } else if (!processHelper.startRelay()) {
            state = RelayState::CannotStart;
        } else {
            state = RelayState::Starting;
            wait.start();
            QTimer::singleShot(probeInterval, this, &RelayLauncher::probe);
            return;
        }
    } else if (!processHelper.isRelayRunning()) {
        // It died at once: most likely someone took the port meanwhile.
        state = owner.isHeld() ? RelayState::PortTaken : RelayState::CannotStart;
    } else if (ours) {
        state = RelayState::Listening;
    } else if (owner.isHeld()) {
        // Another program bound the port between our look and the relay's own bind.
        state = RelayState::PortTaken;
    } else if (timedOut) {
        state = RelayState::CannotStart;
    } else {
        QTimer::singleShot(probeInterval, this, &RelayLauncher::probe);
        return;
    }
    std::exchange(launched, nullptr)(state);
}
