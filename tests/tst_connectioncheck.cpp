// From what adb said and how the relay stands to the state shown and the check's next step.

#include "cycle/connectioncheck.h"

#include <QtTest>

// Gives the check's decision functions ready-made adb output and relay states, and compares the
// status to show and the step to take next. decideAfterList judges one run of the rule list: first
// whether adb reached a device, then the PC's rule and relay, then the terminal, last the PC's own
// internet. If adb names several devices, the next step is a device list, and decideAfterDevices
// either picks a serial for another run or ends the check. listRuns bounds that loop.
// deviceUnplugged stands apart and compares two lists of serials. Nothing is executed and rows
// share no state.
Q_DECLARE_METATYPE(ConnectionStatus)
Q_DECLARE_METATYPE(NextStep)
Q_DECLARE_METATYPE(RelayState)
Q_DECLARE_METATYPE(CheckPhase)
Q_DECLARE_METATYPE(PcConnectivity)

namespace {

// One line as adb lists it: the transport, the socket name on the device, the port on the PC. A
// rule counts as ours by these names, not by the mere presence of a line.
const QString ourRule = QStringLiteral("(reverse) localabstract:gnirehtet tcp:31416\n");
// adb says this when it is run without a serial and finds more than one device to choose from.
const QString severalDevices = QStringLiteral("error: more than one device/emulator\n");
// No status in a row: what is shown stays.
const int keep = -1;

} // namespace

// Each slot runs once for every row of the slot with the same name plus _data. The tables are
// split by subject, and each test sets the facts of its subject while the others stay favourable
// or at their defaults.
class TestConnectionCheck : public QObject
{
    Q_OBJECT

private slots:
    void afterList_data();
    void afterList();
    void terminal_data();
    void terminal();
    void terminalsVpn_data();
    void terminalsVpn();
    void pcInternet_data();
    void pcInternet();
    void wayOut_data();
    void wayOut();
    void afterDevices_data();
    void afterDevices();
    void unplugged_data();
    void unplugged();

};

// Rows run from a standing tunnel through the setup pass and device errors to trouble on adb's
// server port. Cells are matched to columns by position, so a new column needs a value in every
// row.
void TestConnectionCheck::afterList_data()
{
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<bool>("relayRunning");
    QTest::addColumn<RelayState>("relay");
    QTest::addColumn<CheckPhase>("phase");
    QTest::addColumn<int>("listRuns");
    QTest::addColumn<bool>("adbPortStranger");
    QTest::addColumn<bool>("fightSeen");
    // An int rather than ConnectionStatus, so that keep fits in.
    QTest::addColumn<int>("status");
    QTest::addColumn<NextStep>("next");
    QTest::addColumn<QString>("nextSerial");

    const auto listing = CheckPhase::Listing;
    const auto rechecking = CheckPhase::Rechecking;
    const auto listens = RelayState::Listening;

    // Connected takes three things at once: exit code 0, our rule in the list, and a relay that is
    // both running and listening. The rows below remove one at a time.
    QTest::newRow("tunnel stands")
            << 0 << ourRule << "" << "" << true << listens << listing << 1 << false << false << int(Connected) << NextStep::Finish << "";
    QTest::newRow("no rule yet")
            << 0 << "" << "" << "" << false << RelayState::Unknown << listing << 1
            << false << false << int(SettingUp) << NextStep::RunSetup << "";
    // The list is not empty, but the rule belongs to another program, so setup is still due.
    QTest::newRow("only another program's rule")
            << 0 << "(reverse) tcp:8081 tcp:8081\n" << "" << "" << true << listens << listing << 1
            << false << false << int(SettingUp) << NextStep::RunSetup << "";
    // The last known state is still Listening while the process has ended. The state alone would
    // report a tunnel that no longer has a relay.
    QTest::newRow("rule, relay ended")
            << 0 << ourRule << "" << "" << false << listens << listing << 1 << false << false << int(SettingUp) << NextStep::RunSetup << "";
    QTest::newRow("rule, relay never seen listening")
            << 0 << ourRule << "" << "" << true << RelayState::Starting << listing << 1
            << false << false << int(SettingUp) << NextStep::RunSetup << "";
    QTest::newRow("re-check lists the rule")
            << 0 << ourRule << "" << "" << true << listens << rechecking << 2 << false << false << int(Connected) << NextStep::Finish << "";
    // The same facts in the Listing phase would ask for setup. After a pass they end the check,
    // otherwise a rule that never sticks would make it run setup in an endless loop.
    QTest::newRow("re-check without the rule: no second pass")
            << 0 << "" << "" << "" << true << listens << rechecking << 2 << false << false << int(SettingUp) << NextStep::Finish << "";
    QTest::newRow("port taken, after the pass")
            << 0 << "" << "" << "" << false << RelayState::PortTaken << rechecking << 2
            << false << false << int(RelayPortTaken) << NextStep::Finish << "";
    // The rule is listed, but a tunnel without a relay is no use: the relay's fault is named once
    // the pass has been tried.
    QTest::newRow("relay cannot start, after the pass")
            << 0 << ourRule << "" << "" << false << RelayState::CannotStart << rechecking << 2
            << false << false << int(RelayCannotStart) << NextStep::Finish << "";
    // The fault stays on screen while the next pass tries again.
    QTest::newRow("port taken before, next check")
            << 0 << "" << "" << "" << false << RelayState::PortTaken << listing << 1 << false << false << keep << NextStep::RunSetup << "";
    // The output holds our rule, yet the exit code is 1. A failed run's output must not be taken
    // for the state of the tunnel.
    QTest::newRow("no device")
            << 1 << ourRule << "error: no devices/emulators found\n" << "" << true << listens << listing << 1
            << false << false << int(DeviceNotFound) << NextStep::Finish << "";
    // A run that was killed leaves no text at all, so this verdict rests on the exit code alone.
    QTest::newRow("killed after its bound")
            << 9 << "" << "" << "" << true << listens << listing << 1 << false << false << int(DeviceNotFound) << NextStep::Finish << "";
    QTest::newRow("unauthorized")
            << 1 << "" << "error: device unauthorized.\n" << "" << false << RelayState::Unknown << listing << 1
            << false << false << int(DebuggingNotAllowed) << NextStep::Finish << "";
    QTest::newRow("still authorizing")
            << 1 << "" << "error: device still authorizing\n" << "" << false << RelayState::Unknown << listing << 1
            << false << false << int(DebuggingNotAllowed) << NextStep::Finish << "";
    // No verdict yet: the device list has to show whether one of them is ready, and
    // afterDevices_data takes it up from there.
    QTest::newRow("several devices")
            << 1 << "" << severalDevices << "" << false << RelayState::Unknown << listing << 1
            << false << false << keep << NextStep::ListDevices << "";
    // The serial chosen earlier no longer exists. The next run goes without one, hence the empty
    // nextSerial, and lets adb find whatever is connected now.
    QTest::newRow("chosen device gone")
            << 1 << "" << "error: device 'emulator-5554' not found\n" << "emulator-5554" << true << listens
            << listing << 1 << false << false << keep << NextStep::ListAgain << "";
    QTest::newRow("chosen device gone, during the re-check")
            << 1 << "" << "error: device 'emulator-5554' not found\n" << "emulator-5554" << true << listens
            << rechecking << 2 << false << false << keep << NextStep::ListAgain << "";
    // Without a chosen serial there is nothing to drop, and another run would be the same command
    // again.
    QTest::newRow("a device that is not found without a serial")
            << 1 << "" << "error: device 'x' not found\n" << "" << true << listens << listing << 1
            << false << false << int(DeviceNotFound) << NextStep::Finish << "";
    // The text is that of the chosen device gone, but this was the third list run. The bound ends
    // a check that would otherwise go round for as long as devices come and go.
    QTest::newRow("devices that change under every run")
            << 1 << "" << "error: device 'emulator-5554' not found\n" << "emulator-5554" << true << listens
            << listing << 3 << false << false << int(DeviceNotFound) << NextStep::Finish << "";

    // Other programs on the server port.
    const QString fight = QStringLiteral("adb server version (31) doesn't match this client (41); killing...\n"
                                         "* daemon started successfully\nerror: no devices/emulators found\n");
    // The same text is read in two ways below: as a stranger on the port, or, with fightSeen, as
    // our own server killed in the middle of a request.
    const QString reset = QStringLiteral("error: protocol fault (couldn't read status): Connection reset by peer\n");
    const QString noDevice = QStringLiteral("error: no devices/emulators found\n");
    QTest::newRow("another version's server killed")
            << 1 << "" << fight << "" << false << RelayState::Unknown << listing << 1 << false << true
            << int(AdbServerFight) << NextStep::Finish << "";
    // Between two kills this client finds its own server: the fight stays on screen.
    QTest::newRow("own server between two kills")
            << 1 << "" << noDevice << "" << false << RelayState::Unknown << listing << 1 << false << true
            << int(AdbServerFight) << NextStep::Finish << "";
    // Same output and exit code as the row above. fightSeen alone makes the difference between a
    // missing device and a fight.
    QTest::newRow("no device, no fight of late")
            << 1 << "" << noDevice << "" << false << RelayState::Unknown << listing << 1 << false << false
            << int(DeviceNotFound) << NextStep::Finish << "";
    QTest::newRow("stranger resets, not yet looked up")
            << 1 << "" << reset << "" << false << RelayState::Unknown << listing << 1 << false << false
            << int(AdbPortTaken) << NextStep::Finish << "";
    QTest::newRow("own server killed during the request")
            << 1 << "" << reset << "" << false << RelayState::Unknown << listing << 1 << false << true
            << int(AdbServerFight) << NextStep::Finish << "";
    // A stranger that accepts the connection and stays silent produces no error text. The run ends
    // at its bound with exit code 9, and adbPortStranger has to supply the reason.
    QTest::newRow("silent stranger, run killed after its bound")
            << 9 << "" << "" << "" << true << listens << listing << 1 << true << false
            << int(AdbPortTaken) << NextStep::Finish << "";
    QTest::newRow("run killed, adb holds the port")
            << 9 << "" << "" << "" << true << listens << listing << 1 << false << false
            << int(DeviceNotFound) << NextStep::Finish << "";
    // A list that works is judged as ever, fight or not.
    QTest::newRow("tunnel stands after a fight")
            << 0 << ourRule << "" << "" << true << listens << listing << 1 << false << true
            << int(Connected) << NextStep::Finish << "";
}

// Checks the status and the step together, since a right status with the wrong step could leave
// the check unfinished or send it round again.
void TestConnectionCheck::afterList()
{
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(QString, error);
    QFETCH(QString, serial);
    QFETCH(bool, relayRunning);
    QFETCH(RelayState, relay);
    QFETCH(CheckPhase, phase);
    QFETCH(int, listRuns);
    QFETCH(bool, adbPortStranger);
    QFETCH(bool, fightSeen);
    QFETCH(int, status);
    QFETCH(NextStep, next);
    QFETCH(QString, nextSerial);

    // The terminal is in the tunnel whenever the PC's half stands; its absence has rows of its own.
    const CheckDecision decision = decideAfterList({ exitCode, output, error, serial, relayRunning, relay, phase,
                                                     listRuns, adbPortStranger, fightSeen, true });
    // An empty status becomes keep here, so one comparison covers both cases and the optional is
    // not read when empty.
    QCOMPARE(decision.status ? int(*decision.status) : keep, status);
    QCOMPARE(decision.next, next);
    // The serial matters for another list run alone, so it is left unchecked for the other steps.
    if (next == NextStep::ListAgain)
        QCOMPARE(decision.serial, nextSerial);
}

// Here the PC's half mostly stands, and the terminal's time outside decides between waiting and a
// verdict.
void TestConnectionCheck::terminal_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("relayRunning");
    QTest::addColumn<CheckPhase>("phase");
    QTest::addColumn<bool>("inTunnel");
    QTest::addColumn<int>("awayMs");
    QTest::addColumn<bool>("appMissing");
    QTest::addColumn<int>("status");
    QTest::addColumn<NextStep>("next");

    const auto listing = CheckPhase::Listing;
    const auto rechecking = CheckPhase::Rechecking;
    QTest::newRow("in the tunnel") << ourRule << true << listing << true << 0 << false << int(Connected) << NextStep::Finish;
    QTest::newRow("in the tunnel, rule just set")
            << ourRule << true << rechecking << true << 0 << false << int(Connected) << NextStep::Finish;
    // The rule is new and the terminal has had no time to connect. The check ends with SettingUp
    // and leaves the verdict to a later one.
    QTest::newRow("rule just set, terminal not yet in")
            << ourRule << true << rechecking << false << 0 << false << int(SettingUp) << NextStep::Finish;
    QTest::newRow("its client may still retry")
            << ourRule << true << listing << false << 9999 << false << int(SettingUp) << NextStep::Finish;
    // The limit is inclusive: 9999 ms still shows SettingUp, 10000 ms shows TerminalNotConnected.
    QTest::newRow("never came in")
            << ourRule << true << listing << false << 10000 << false << int(TerminalNotConnected) << NextStep::Finish;
    QTest::newRow("long gone") << ourRule << true << listing << false << 600000 << false << int(TerminalNotConnected)
                               << NextStep::Finish;
    // A terminal without the app: said once it has had its time; a vendor's build of the app
    // under another name still comes in.
    QTest::newRow("app missing, may still come in")
            << ourRule << true << listing << false << 9999 << true << int(SettingUp) << NextStep::Finish;
    // The same 10000 ms as for a terminal that never came in, but the known cause replaces the
    // general message.
    QTest::newRow("app missing, never came in")
            << ourRule << true << listing << false << 10000 << true << int(TerminalAppMissing) << NextStep::Finish;
    QTest::newRow("app missing, in the tunnel all the same")
            << ourRule << true << listing << true << 0 << true << int(Connected) << NextStep::Finish;
    // The missing app has had its 60 s, yet the absent rule is dealt with first: setup can restore
    // the rule, and the terminal could not connect without it.
    QTest::newRow("app missing, rule gone") << "" << true << listing << false << 60000 << true << int(SettingUp)
                                            << NextStep::RunSetup;
    // A connection without our rule or our relay is no tunnel of ours.
    QTest::newRow("connected, rule gone") << "" << true << listing << true << 0 << false << int(SettingUp) << NextStep::RunSetup;
    QTest::newRow("connected, relay ended")
            << ourRule << false << listing << true << 0 << false << int(SettingUp) << NextStep::RunSetup;
}

// The PC's half stands when the rule is listed and our relay listens; the rest is the terminal's.
void TestConnectionCheck::terminal()
{
    QFETCH(QString, output);
    QFETCH(bool, relayRunning);
    QFETCH(CheckPhase, phase);
    QFETCH(bool, inTunnel);
    QFETCH(int, awayMs);
    QFETCH(bool, appMissing);
    QFETCH(int, status);
    QFETCH(NextStep, next);

    // Fields are set by name and the rest keep their defaults, so a field added to ListFacts does
    // not shift these values.
    ListFacts facts;
    facts.output = output;
    facts.relayRunning = relayRunning;
    facts.relay = RelayState::Listening;
    facts.phase = phase;
    facts.terminalInTunnel = inTunnel;
    facts.terminalAwayMs = awayMs;
    facts.terminalAppMissing = appMissing;
    const CheckDecision decision = decideAfterList(facts);
    QCOMPARE(decision.status ? int(*decision.status) : keep, status);
    QCOMPARE(decision.next, next);
}

// Several obstacles can hold at once, and the rows fix which one is named: the PC's missing rule,
// then another VPN, then the consent. A terminal that is in overrides them all.
void TestConnectionCheck::terminalsVpn_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("inTunnel");
    QTest::addColumn<int>("awayMs");
    QTest::addColumn<bool>("consentNeeded");
    QTest::addColumn<QString>("otherVpn");
    QTest::addColumn<bool>("lockdown");
    QTest::addColumn<int>("status");

    const QString other = QStringLiteral("com.example.vpn");
    // The dialog waits for a tap from the first start on: no waiting for the client first.
    QTest::newRow("consent needed, rule just set") << ourRule << false << 0 << true << QString() << false
                                                   << int(TerminalConsentNeeded);
    QTest::newRow("consent needed, tapped") << ourRule << true << 0 << true << QString() << false << int(Connected);
    QTest::newRow("another always-on VPN") << ourRule << false << 12000 << false << other << false
                                           << int(TerminalOtherVpn);
    // Consent is needed here too, but the other VPN's lockdown is shown: it is the obstacle that a
    // tap on our dialog would not remove.
    QTest::newRow("another always-on VPN, lockdown") << ourRule << false << 12000 << true << other << true
                                                     << int(TerminalOtherVpnLockdown);
    QTest::newRow("another always-on VPN, ours in all the same") << ourRule << true << 0 << false << other << false
                                                                  << int(Connected);
    // Consent and another VPN are both set, and still the missing rule wins with SettingUp.
    QTest::newRow("rule gone") << "" << false << 12000 << true << other << false << int(SettingUp);
}

// What the terminal's own VPN settings keep out is named; the PC's half is seen to first.
void TestConnectionCheck::terminalsVpn()
{
    QFETCH(QString, output);
    QFETCH(bool, inTunnel);
    QFETCH(int, awayMs);
    QFETCH(bool, consentNeeded);
    QFETCH(QString, otherVpn);
    QFETCH(bool, lockdown);
    QFETCH(int, status);

    // The phase and the exit code stay at their defaults; the rows that expect Connected depend on
    // these meaning a list run that worked.
    ListFacts facts;
    facts.output = output;
    facts.relayRunning = true;
    facts.relay = RelayState::Listening;
    facts.terminalInTunnel = inTunnel;
    facts.terminalAwayMs = awayMs;
    facts.terminalConsentNeeded = consentNeeded;
    facts.otherVpn = otherVpn;
    facts.otherVpnLockdown = lockdown;
    const CheckDecision decision = decideAfterList(facts);
    QCOMPARE(decision.status ? int(*decision.status) : keep, status);
}

// The PC's connectivity is the last thing to be judged. The first rows vary it under a standing
// tunnel, the later ones hold NoNetwork and break something that ranks higher.
void TestConnectionCheck::pcInternet_data()
{
    QTest::addColumn<PcConnectivity>("pcInternet");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");
    QTest::addColumn<CheckPhase>("phase");
    QTest::addColumn<bool>("inTunnel");
    QTest::addColumn<int>("awayMs");
    QTest::addColumn<int>("status");
    QTest::addColumn<NextStep>("next");

    const auto listing = CheckPhase::Listing;
    const auto rechecking = CheckPhase::Rechecking;
    // The terminal is in the tunnel: the PC's own internet decides.
    QTest::newRow("internet") << PcConnectivity::Internet << 0 << ourRule << listing << true << 0 << int(Connected)
                              << NextStep::Finish;
    // Unknown must not raise an alarm: where the system gives no answer, a working tunnel stays
    // Connected.
    QTest::newRow("the system cannot tell: as without it")
            << PcConnectivity::Unknown << 0 << ourRule << listing << true << 0 << int(Connected) << NextStep::Finish;
    QTest::newRow("no network") << PcConnectivity::NoNetwork << 0 << ourRule << listing << true << 0 << int(PcOffline)
                                << NextStep::Finish;
    QTest::newRow("portal") << PcConnectivity::Portal << 0 << ourRule << listing << true << 0 << int(PcOffline)
                            << NextStep::Finish;
    QTest::newRow("limited") << PcConnectivity::Limited << 0 << ourRule << listing << true << 0 << int(PcOffline)
                             << NextStep::Finish;
    // The phase makes no difference to this verdict, so a tunnel that was just set up is reported
    // as offline straight away.
    QTest::newRow("no network, after the setup pass")
            << PcConnectivity::NoNetwork << 0 << ourRule << rechecking << true << 0 << int(PcOffline) << NextStep::Finish;
    // What keeps the terminal off comes first: the PC's internet would not reach it anyway.
    QTest::newRow("no network, terminal may still come in")
            << PcConnectivity::NoNetwork << 0 << ourRule << listing << false << 0 << int(SettingUp) << NextStep::Finish;
    // After 10000 ms out the terminal's own fault is shown and not PcOffline.
    QTest::newRow("no network, terminal never came in")
            << PcConnectivity::NoNetwork << 0 << ourRule << listing << false << 10000 << int(TerminalNotConnected)
            << NextStep::Finish;
    QTest::newRow("no network, rule gone")
            << PcConnectivity::NoNetwork << 0 << "" << listing << true << 0 << int(SettingUp) << NextStep::RunSetup;
    // The exit code comes before everything else: without a device neither the rule nor the
    // network is considered.
    QTest::newRow("no network, no device")
            << PcConnectivity::NoNetwork << 1 << "" << listing << false << 0 << int(DeviceNotFound) << NextStep::Finish;
}

// Connectivity × the facts of the tunnel: only a tunnel that stands with the terminal in it
// is told apart by the PC's own internet.
void TestConnectionCheck::pcInternet()
{
    QFETCH(PcConnectivity, pcInternet);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(CheckPhase, phase);
    QFETCH(bool, inTunnel);
    QFETCH(int, awayMs);
    QFETCH(int, status);
    QFETCH(NextStep, next);

    ListFacts facts;
    facts.exitCode = exitCode;
    facts.output = output;
    // The error text follows from the exit code, so a row cannot describe a failed run without a
    // message or a good run with one.
    facts.error = exitCode ? QStringLiteral("error: no devices/emulators found\n") : QString();
    facts.relayRunning = true;
    facts.relay = RelayState::Listening;
    facts.phase = phase;
    facts.terminalInTunnel = inTunnel;
    facts.terminalAwayMs = awayMs;
    facts.pcInternet = pcInternet;
    const CheckDecision decision = decideAfterList(facts);
    QCOMPARE(decision.status ? int(*decision.status) : keep, status);
    QCOMPARE(decision.next, next);
}

// A connection that got out is evidence against Limited and nothing else: NoNetwork and Portal
// stay PcOffline with it, and Internet needs no such evidence.
void TestConnectionCheck::wayOut_data()
{
    QTest::addColumn<PcConnectivity>("pcInternet");
    QTest::addColumn<bool>("wayOutSeen");
    QTest::addColumn<int>("status");

    QTest::newRow("limited, the relay's connections go out") << PcConnectivity::Limited << true << int(Connected);
    QTest::newRow("limited, none") << PcConnectivity::Limited << false << int(PcOffline);
    QTest::newRow("no network at all") << PcConnectivity::NoNetwork << true << int(PcOffline);
    // A portal accepts connections itself, so a successful one does not show that the internet was
    // reached.
    QTest::newRow("portal, which answers any connection") << PcConnectivity::Portal << true << int(PcOffline);
    QTest::newRow("internet") << PcConnectivity::Internet << false << int(Connected);
}

// The relay's own connections to the internet outweigh the system's "limited".
void TestConnectionCheck::wayOut()
{
    QFETCH(PcConnectivity, pcInternet);
    QFETCH(bool, wayOutSeen);
    QFETCH(int, status);

    ListFacts facts;
    facts.output = ourRule;
    facts.relayRunning = true;
    facts.relay = RelayState::Listening;
    facts.terminalInTunnel = true;
    facts.pcInternet = pcInternet;
    facts.wayOutSeen = wayOutSeen;
    // Each row here expects a definite status, so the optional is read directly. A row that
    // expects keep would need the guarded form used in the other tests.
    QCOMPARE(int(*decideAfterList(facts).status), status);
}

// Each device line holds a serial, a tab and a state. One device that is ready gets chosen, two
// are left to the user, and none leads to the best explanation the other states offer.
void TestConnectionCheck::afterDevices_data()
{
    QTest::addColumn<QString>("devices");
    QTest::addColumn<int>("listRuns");
    QTest::addColumn<int>("status");
    QTest::addColumn<NextStep>("next");
    QTest::addColumn<QString>("serial");

    const QString heading = QStringLiteral("List of devices attached\n");
    // The offline entry does not count as a choice, so the one ready device is taken and its
    // serial goes into the next list run. No status is shown until that run has been judged.
    QTest::newRow("one ready beside a ghost")
            << heading + "emulator-5562\toffline\n127.0.0.1:40001\tdevice\n\n" << 1 << keep << NextStep::ListAgain
            << "127.0.0.1:40001";
    QTest::newRow("two ready")
            << heading + "emulator-5554\tdevice\nR58M12ABCDE\tdevice\n\n" << 1 << int(SeveralDevices)
            << NextStep::Finish << "";
    // An unauthorized device is real and can be helped by its user, so it outranks the offline
    // entry in the message.
    QTest::newRow("unauthorized beside a ghost")
            << heading + "emulator-5562\toffline\nR58M12ABCDE\tunauthorized\n\n" << 1 << int(DebuggingNotAllowed)
            << NextStep::Finish << "";
    QTest::newRow("authorizing beside a ghost")
            << heading + "emulator-5562\toffline\nR58M12ABCDE\tauthorizing\n\n" << 1 << int(DebuggingNotAllowed)
            << NextStep::Finish << "";
    QTest::newRow("ghosts only")
            << heading + "emulator-5562\toffline\nemulator-5564\toffline\n\n" << 1 << int(DeviceNotFound)
            << NextStep::Finish << "";
    // Without even the heading there are no devices to read, and the result is the same as for a
    // list without a usable one.
    QTest::newRow("adb devices failed") << "" << 1 << int(DeviceNotFound) << NextStep::Finish << "";
    // A ready device is there, but three list runs are used up. This is the same bound as in
    // afterList_data, and without it the two decisions could hand the check to each other for
    // ever.
    QTest::newRow("one ready, list runs used up")
            << heading + "127.0.0.1:40001\tdevice\n\n" << 3 << int(DeviceNotFound) << NextStep::Finish << "";
}

// The serial is compared in every row, also where the check finishes, so a decision that ends it
// must not name a device.
void TestConnectionCheck::afterDevices()
{
    QFETCH(QString, devices);
    QFETCH(int, listRuns);
    QFETCH(int, status);
    QFETCH(NextStep, next);
    QFETCH(QString, serial);

    const CheckDecision decision = decideAfterDevices(devices, listRuns);
    QCOMPARE(decision.status ? int(*decision.status) : keep, status);
    QCOMPARE(decision.next, next);
    QCOMPARE(decision.serial, serial);
}

// The rows show that serials are compared, not counts: it is enough that one serial from before is
// absent afterwards, whatever has been added.
void TestConnectionCheck::unplugged_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<bool>("gone");

    const QStringList terminal { "R58M12ABCDE" };
    // Nothing was known before the first list, so nothing can have gone.
    QTest::newRow("first list") << QStringList() << terminal << false;
    QTest::newRow("still listed (an adb error meanwhile)") << terminal << terminal << false;
    QTest::newRow("unplugged") << terminal << QStringList() << true;
    QTest::newRow("nothing stays nothing") << QStringList() << QStringList() << false;
    QTest::newRow("another one beside it") << terminal << terminal + QStringList { "emulator-5554" } << false;
    // One device remains, but a serial has vanished, and that counts even though the list is not
    // empty.
    QTest::newRow("the terminal gone, another stays")
            << QStringList { "emulator-5554", "R58M12ABCDE" } << QStringList { "emulator-5554" } << true;
    // One device before and one after. A comparison of lengths would miss that the first was
    // pulled out.
    QTest::newRow("swapped for another") << terminal << QStringList { "X2" } << true;
}

// A replug resets what was done for the plug-in; only the tracker's list tells one.
void TestConnectionCheck::unplugged()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    QFETCH(bool, gone);
    QCOMPARE(deviceUnplugged(before, after), gone);
}

// The decisions are plain function calls, so main creates no application object and no event loop
// runs.
QTEST_APPLESS_MAIN(TestConnectionCheck)
#include "tst_connectioncheck.moc"
