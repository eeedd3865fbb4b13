#ifndef CONNECTIONCHECK_H
#define CONNECTIONCHECK_H

#include "system/pcinternet.h"
#include "process/relaylauncher.h"

#include <QString>
#include <QStringList>

#include <optional>

// The states the window shows.
enum ConnectionStatus {
    SettingUp = 0,
    DeviceNotFound = 1,
    Connected = 2,
    DebuggingNotAllowed = 3,
    SeveralDevices = 4,
    RelayPortTaken = 5,
    RelayCannotStart = 6,
    AdbCannotStart = 7,
    ServedElsewhere = 8,
    AdbPortTaken = 9,     // a program that is not adb holds adb's server port
    AdbServerFight = 10,  // another program's adb, of another version, keeps taking the server port
    TerminalNotConnected = 11,  // the PC's side is ready, the terminal's tunnel client never came in
    TerminalAppMissing = 12,    // the same, and the tunnel client's app is not installed on the terminal
    PcOffline = 13,             // the terminal is in the tunnel, but the system says the PC has no internet
    ClaimTakenByStranger = 14,  // a program that is not this one holds the machine's serving claim
    ClaimUnavailable = 15,      // the system gives no serving claim at all
    TerminalStartRefused = 16,  // the PC's side is ready, and the terminal's Android refuses adb the app's start
    TerminalConsentNeeded = 17, // the same, and only a tap on the terminal's VPN dialog lets the app in
    TerminalOtherVpn = 18,      // the same, and another app is the terminal's always-on VPN
    TerminalOtherVpnLockdown = 19  // the same, and that VPN blocks all the terminal's traffic outside it
};

// Where the check under way stands. Idle between checks: a check ends only by going back there.
enum class CheckPhase {
    Idle,
    ChoosingAdb,     // which adb client serves, waiting for an `adb version` when it must
    StartingServer,  // "adb start-server", before the list and the tracker when our server is due
    Listing,         // "adb reverse --list"
    ListingDevices,  // "adb devices", after adb found more than one
    StartingRelay,   // the setup pass waits for our relay to listen
    SettingUp,       // the rule and the forwards, one command after another
    Rechecking       // "adb reverse --list" again, after the setup pass
};

enum class NextStep {
    Finish,       // the check ends; the next one is armed
    ListDevices,  // ask adb which devices there are
    ListAgain,    // list again, on the device named by the decision's serial (empty: any)
    RunSetup      // start the relay, set the rule and the forwards, then list again
};

struct CheckDecision {
    std::optional<ConnectionStatus> status;  // none: what is shown stays
    NextStep next = NextStep::Finish;
    QString serial;                          // for ListAgain
};

// What one run of "adb reverse --list" said, and what stood around it.
struct ListFacts {
    int exitCode = 0;
    QString output;          // the run's whole standard output
    QString error;           // the run's whole standard error
    QString serial;          // the device the commands went to; empty: adb's only one
    bool relayRunning = false;
    RelayState relay = RelayState::Unknown;
    CheckPhase phase = CheckPhase::Listing;
    int listRuns = 1;        // runs of the list command in this check so far, this one included
    bool adbPortStranger = false;  // a program that is not adb holds adb's server port
    bool fightSeen = false;        // an adb of another version took the server port a moment ago
    bool terminalInTunnel = false; // the terminal's tunnel client is connected to our relay
    qint64 terminalAwayMs = 0;     // since our rule was set or the terminal left, while it is away
    bool terminalAppMissing = false; // the tunnel client's app is known not to be installed
    bool terminalStartRefused = false; // Android refused adb's shell the app's start
    bool terminalConsentNeeded = false; // the app's VPN consent could not be given from the PC
    QString otherVpn = QString();  // another app's package set as the always-on VPN; empty: none known
    bool otherVpnLockdown = false; // and it blocks the traffic outside it
    PcConnectivity pcInternet = PcConnectivity::Unknown;  // the PC's own internet, as the system says
    bool wayOutSeen = false;  // our relay held a connection to the internet within the last minute
};

// How long the terminal's tunnel client may take to come in: it tries every 5 s.
const qint64 terminalWaitMs = 10000;

// The name of the machine-wide claim that the copy serving the terminal holds.
QString servingClaimName();

// How long a connection of our relay to the internet proves the PC's way out after it ended.
const qint64 wayOutProofMs = 60000;

// Whether the window says that the PC has no internet, the terminal being in the tunnel. The
// system's "no internet" is its own probe's verdict, which DNS filtering, a firewall or a
// proxy make wrong: our relay's own connections out outweigh it. No network at all, or a
// network that waits for a sign-in (whose portal answers any connection), still counts.
bool pcOfflineShown(PcConnectivity connectivity, bool wayOutSeen);

// The PC's half of the tunnel stands: our rule is listed and our relay listens.
bool pcHalfStands(const ListFacts &facts);
CheckDecision decideAfterList(const ListFacts &facts);
// From what "adb devices" printed (empty when it failed), after listRuns runs of the list.
CheckDecision decideAfterDevices(const QString &devicesOutput, int listRuns);

// Between two lists of the device tracker: a serial listed before is gone, so the next
// one is a new plug-in. A list that only changes a device's state is no unplug.
bool deviceUnplugged(const QStringList &before, const QStringList &after);

#endif // CONNECTIONCHECK_H
