#include "cycle/connectioncheck.h"

#include "process/adboutput.h"

namespace {

// Enough for: the chosen device gone, the plain command finding several, one of them chosen.
const int maxListRuns = 3;

CheckDecision finish(ConnectionStatus status)
{
    return { status, NextStep::Finish, QString() };
}

CheckDecision listAgain(int listRuns, const QString &serial)
{
    // A device list that changes under every run must not keep the check from ending.
    if (listRuns >= maxListRuns)
        return finish(DeviceNotFound);
    return { std::nullopt, NextStep::ListAgain, serial };
}

bool relayFailed(RelayState relay)
{
    return relay == RelayState::PortTaken || relay == RelayState::CannotStart;
}

} // namespace

// Copies that talk to one adb server share its terminal. adb's own variable names the
// server's port; the tests give each run a private server this way.
QString servingClaimName()
{
    return QStringLiteral("TernilInternet-serving-%1").arg(adbServerPort());
}

bool pcHalfStands(const ListFacts &facts)
{
    return facts.exitCode == 0 && listsRelayRule(facts.output) && facts.relayRunning
            && facts.relay == RelayState::Listening;
}

CheckDecision decideAfterList(const ListFacts &facts)
{
    if (facts.exitCode != 0) {
        switch (adbErrorFromText(facts.error)) {
        case AdbError::Unauthorized:
        case AdbError::StillAuthorizing:
            return finish(DebuggingNotAllowed);
        case AdbError::SeveralDevices:
            return { std::nullopt, NextStep::ListDevices, QString() };
        case AdbError::SerialNotFound:
            // The chosen device went away: adb may pick the one that is left.
            if (!facts.serial.isEmpty())
                return listAgain(facts.listRuns, QString());
            return finish(DeviceNotFound);
        case AdbError::OtherServerVersion:
            return finish(AdbServerFight);
        case AdbError::ServerPortHeld:
            // The other adb may kill our server in the middle of a request.
            return finish(facts.fightSeen ? AdbServerFight : AdbPortTaken);
        default:
            // A holder that never answers says nothing: the run is killed after its bound.
            if (facts.adbPortStranger)
                return finish(AdbPortTaken);
            // Between two of the other adb's kills this client finds its own server and no
            // device on it: the fight stays on screen rather than flicker.
            return finish(facts.fightSeen ? AdbServerFight : DeviceNotFound);
        }
    }

    const bool rechecked = facts.phase == CheckPhase::Rechecking;
    if (rechecked && relayFailed(facts.relay))
        return finish(facts.relay == RelayState::PortTaken ? RelayPortTaken : RelayCannotStart);
    if (pcHalfStands(facts)) {
        // The internet is there only once the terminal has come in, and only when the PC has
        // some to share. Where the system cannot tell, it counts as there.
        if (facts.terminalInTunnel)
            return finish(pcOfflineShown(facts.pcInternet, facts.wayOutSeen) ? PcOffline : Connected);
        // Android refuses our VPN's start without a word while another app is its always-on VPN.
        if (!facts.otherVpn.isEmpty())
            return finish(facts.otherVpnLockdown ? TerminalOtherVpnLockdown : TerminalOtherVpn);
        // The dialog is on the terminal's screen from the first start on: asked for at once.
        if (facts.terminalConsentNeeded)
            return finish(TerminalConsentNeeded);
        if (facts.terminalAwayMs < terminalWaitMs)
            return finish(SettingUp);
        return finish(facts.terminalAppMissing ? TerminalAppMissing
                      : facts.terminalStartRefused ? TerminalStartRefused : TerminalNotConnected);
    }
    // One setup pass per check; the poll brings the next attempt.
    if (rechecked)
        return finish(SettingUp);
    // The relay's trouble stays on screen while the pass tries again, rather than give
    // way to «Настройка устройства...» for a moment every second.
    if (relayFailed(facts.relay))
        return { std::nullopt, NextStep::RunSetup, QString() };
    return { SettingUp, NextStep::RunSetup, QString() };
}

CheckDecision decideAfterDevices(const QString &devicesOutput, int listRuns)
{
    const QStringList ready = readyDevices(devicesOutput);
    // Ghosts and idle emulators count for adb too: with one ready device among them, talk to it by name.
    if (ready.size() == 1)
        return listAgain(listRuns, ready.first());
    // Forwards bind the PC's ports to one device: never tunnel two.
    if (ready.size() > 1)
        return finish(SeveralDevices);
    return finish(awaitsAuthorization(devicesOutput) ? DebuggingNotAllowed : DeviceNotFound);
}

bool pcOfflineShown(PcConnectivity connectivity, bool wayOutSeen)
{
    return lacksInternet(connectivity) && !(connectivity == PcConnectivity::Limited && wayOutSeen);
}

bool deviceUnplugged(const QStringList &before, const QStringList &after)
{
    for (const QString &serial : before) {
        if (!after.contains(serial))
            return true;
    }
    return false;
}
