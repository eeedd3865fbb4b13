#include "cycle/supervisor.h"

#include "cycle/adbclientfinder.h"
#include "cycle/adbserverwatch.h"
#include "cycle/clientstarter.h"
#include "cycle/forwardkeeper.h"
#include "process/adboutput.h"
#include "process/portowner.h"
#include "process/relaylauncher.h"
#include "process/tooldeployment.h"

#include <QDir>
#include <QTimer>

#include <utility>

namespace {

// At exit the rule goes with one command; a hung adb must not hold the exit up for long.
const int ruleRemovalTimeout = 1000;

// The log's words for what the system reports.
QString connectivityWords(PcConnectivity connectivity)
{
    switch (connectivity) {
    case PcConnectivity::Internet:
        return QStringLiteral("есть");
    case PcConnectivity::NoNetwork:
        return QStringLiteral("нет, компьютер не в сети");
    case PcConnectivity::Portal:
        return QStringLiteral("нет, сеть ждёт входа");
    case PcConnectivity::Limited:
        return QStringLiteral("нет, сеть без выхода в интернет");
    case PcConnectivity::Unknown:
        break;
    }
    return QStringLiteral("система не сообщает");
}

// The forwards' process starts must not hold up the repaint of the state just set: Qt repaints
// a window up to 5 ms after a change, or at the display's next frame.
constexpr int forwardsAfterStateMs = 20;

} // namespace

Supervisor::Supervisor(QObject *parent)
    : QObject(parent)
    , servingClaim(servingClaimName(), NamedLock::Machine)
{
    // adb tells at once of a device that comes, goes or lets debugging in; the poll stays
    // as the safety net. Queued: a tracker ended inside a check still tells its last words.
    connect(&processHelper, &ProcessHelper::devicesChanged, this, &Supervisor::checkConnection, Qt::QueuedConnection);
    connect(&processHelper, &ProcessHelper::devicesTracked, this, &Supervisor::devicesTracked);
    // So does the relay of the terminal's tunnel client coming and going; the connection
    // table stays the judge, so a relay that logs nothing is still right within a poll.
    connect(&processHelper, &ProcessHelper::relayClientsChanged, this, &Supervisor::checkConnection);
    relayLauncher = new RelayLauncher(processHelper, this);
    connect(&processHelper, &ProcessHelper::relayStarted, this, [this] {
        emit event(QStringLiteral("Ретранслятор запущен, PID %1: %2")
                           .arg(processHelper.relayProcessId())
                           .arg(QDir::toNativeSeparators(processHelper.relayPath())));
    });
    connect(&processHelper, &ProcessHelper::relayFinished, this, [this](int exitCode, QProcess::ExitStatus exitStatus) {
        emit event(exitStatus == QProcess::NormalExit ? QStringLiteral("Ретранслятор завершился, код %1").arg(exitCode)
                                                      : QStringLiteral("Ретранслятор аварийно завершился"));
    });
    adbServerWatch = new AdbServerWatch(this);
    connect(&processHelper, &ProcessHelper::otherServerKilled, adbServerWatch, &AdbServerWatch::noteKill);
    // The fight's name comes after the fight's state: that state is shown again with it.
    connect(adbServerWatch, &AdbServerWatch::otherAdbNamed, this, [this] {
        if (adbServerWatch->fightSeen())
            setStatus(AdbServerFight);
    });

    adbClientFinder = new AdbClientFinder(processHelper, this);
    connect(adbClientFinder, &AdbClientFinder::changed, this, &Supervisor::event);
    // A check that could not choose for want of a version ended; the answer starts the next.
    connect(adbClientFinder, &AdbClientFinder::answered, this, &Supervisor::checkConnection);
    connect(adbClientFinder, &AdbClientFinder::otherAdbInTheWay, adbServerWatch, &AdbServerWatch::noteOtherAdb);
    forwardKeeper = new ForwardKeeper(processHelper, this);
    clientStarter = new ClientStarter(processHelper, this);
    connect(clientStarter, &ClientStarter::event, this, &Supervisor::event);
    connect(clientStarter, &ClientStarter::checkWanted, this, &Supervisor::checkConnection);

    pcInternet = new PcInternet(this);
    connect(pcInternet, &PcInternet::dnsServersRead, clientStarter, &ClientStarter::setDnsServers);
    connect(pcInternet, &PcInternet::changed, this, [this] {
        emit event(QStringLiteral("Интернет компьютера: %1 — %2")
                           .arg(connectivityWords(pcInternet->connectivity()), pcInternet->report()));
        // It tells apart only a tunnel with the terminal in it: that one is judged again at
        // once; any other state takes the change in at its next check.
        if (check.terminalInTunnel)
            checkConnection();
    });

    pollTimer = new QTimer(this);
    pollTimer->setSingleShot(true);
    pollTimer->setInterval(1000);
    connect(pollTimer, &QTimer::timeout, this, &Supervisor::checkConnection);
}

Supervisor::~Supervisor()
{
    // A child ended during teardown must not reach the handlers of a half-destroyed cycle.
    processHelper.disconnect(this);
    // Left behind, the rule would lead the terminal's traffic to whatever listens on the
    // relay's port next. The forwards harm nobody and stay.
    if (check.ruleSet) {
        // Another program's client would start its server again if that has gone (from its
        // folder, to outlive both programs): with none on adb's port, or ours there, ours runs.
        if (!adbClientFinder->otherAdbServes())
            processHelper.setAdbProgram(processHelper.deployedAdb());
        const QString fault = processHelper.removeReverseBeforeExit(ruleRemovalTimeout);
        emit event(fault.isEmpty() ? QStringLiteral("Правило adb reverse снято")
                                   : QStringLiteral("Правило adb reverse не снято — ") + fault);
    }
}

void Supervisor::start()
{
    if (std::exchange(started, true))
        return;
    deployTools();
    checkConnection();
}

void Supervisor::setStatus(ConnectionStatus status)
{
    ShownState state;
    state.status = status;
    state.connectivity = pcInternet->connectivity();
    switch (status) {
    case RelayPortTaken:
        state.name = relayLauncher->portHolder();
        state.cause = relayLauncher->portHolderDetails();
        break;
    case AdbPortTaken:
        state.name = state.cause = adbClientFinder->strangerOnPort();
        break;
    case AdbServerFight:
        state.name = state.cause = adbServerWatch->otherAdbName();
        break;
    case TerminalOtherVpn:
    case TerminalOtherVpnLockdown:
        state.name = state.cause = clientStarter->otherVpn();
        break;
    case PcOffline:
        state.cause = pcInternet->report();
        break;
    case Connected:
        // The system's verdict stands beside what the relay's connections prove.
        if (lacksInternet(pcInternet->connectivity()))
            state.cause = pcInternet->report() + QStringLiteral(", но ретранслятор выходит в интернет");
        break;
    case ServedElsewhere:
    case ClaimTakenByStranger:
    case ClaimUnavailable:
        state.cause = servingClaim.details();
        break;
    case DeviceNotFound:
    case DebuggingNotAllowed:
    case SeveralDevices:
        if (!check.listError.isEmpty())
            state.cause = QStringLiteral("adb: ") + check.listError.simplified();
        break;
    default:
        break;
    }
    emit stateChanged(state);
}

// The one place where a check starts. One asked for during a check follows its end.
void Supervisor::checkConnection()
{
    if (check.phase != CheckPhase::Idle) {
        check.requested = true;
        return;
    }
    check.requested = false;
    check.ruleJustSet = false;
    pollTimer->stop();
    // Without the machine's claim this copy changes nothing: it waits for the serving copy to
    // end. A claim the system cannot give is no claim either: two copies must never serve.
    const NamedLock::Result claim = servingClaim.tryLock();
    // The holder has not said yet who it is: the state shown stays until the next check.
    if (claim == NamedLock::Judging) {
        finishCheck();
        return;
    }
    emit claimTried(claim == NamedLock::Locked);
    if (claim != NamedLock::Locked) {
        setStatus(claim == NamedLock::HeldElsewhere    ? ServedElsewhere
                  : claim == NamedLock::HeldByStranger ? ClaimTakenByStranger
                                                       : ClaimUnavailable);
        finishCheck();
        return;
    }
    check.phase = CheckPhase::ChoosingAdb;
    chooseAdb();
}

// Another program's adb server on adb's port is served by its own client: ours would kill
// it. A choice that needs a version not known yet ends the check; the answer starts the next.
void Supervisor::chooseAdb()
{
    const std::optional<QString> program = adbClientFinder->choose();
    if (!program) {
        finishCheck();
        return;
    }
    // A program that is not adb on adb's port never answers a server start in time, or at all:
    // it is named at once, and nothing of ours runs until it has gone. Our server is started
    // afresh then, before the tracker and the list race to start one.
    if (!adbClientFinder->strangerOnPort().isEmpty()) {
        check.serverStartDue = true;
        setStatus(AdbPortTaken);
        finishCheck();
        return;
    }
    const QString before = processHelper.adbProgram();
    processHelper.setAdbProgram(*program);
    // Ours takes over from another program's client: our server is started afresh first.
    if (processHelper.adbProgram() != before && processHelper.adbProgram() == processHelper.deployedAdb())
        check.serverStartDue = true;
    if (check.serverStartDue) {
        startServer();
        return;
    }
    if (processHelper.trackDevices())
        emit trackerStarted();
    check.listRuns = 0;
    listReverse(CheckPhase::Listing);
}

// With no adb server yet (the first start after sign-in) the tracker and the list would
// each start one, and the loser would say there is no device. Whatever the start's outcome,
// the check goes on after it: the list then tells what is wrong.
void Supervisor::startServer()
{
    check.phase = CheckPhase::StartingServer;
    processHelper.startServer([this](const RunResult &result) {
        check.serverStartDue = !result.started;
        if (processHelper.trackDevices())
            emit trackerStarted();
        check.listRuns = 0;
        listReverse(CheckPhase::Listing);
    });
}

void Supervisor::listReverse(CheckPhase phase)
{
    check.phase = phase;
    ++check.listRuns;
    processHelper.listReverse([this](const RunResult &result) { listed(result); });
}

void Supervisor::listed(const RunResult &result)
{
    check.listError = result.errorText();
    if (!result.started) {
        // Polling goes on, so that a restored adb is found at the next check.
        setStatus(AdbCannotStart);
        finishCheck();
        return;
    }
    // A run that hung, or adb's word for a program in the way: who holds adb's port is looked at again.
    const bool hung = result.killed || result.exitStatus != QProcess::NormalExit;
    if (hung || (result.exitCode != 0 && adbErrorFromText(check.listError) == AdbError::ServerPortHeld))
        adbClientFinder->lookAgain(true);
    if (!adbClientFinder->strangerOnPort().isEmpty())
        check.serverStartDue = true;
    const int exitCode = result.exitStatus == QProcess::NormalExit ? result.exitCode : -1;
    judge(exitCode, result.outputText(), check.listError);
}

// What a list said, or what the setup pass's own results tell it would say.
void Supervisor::judge(int exitCode, const QString &output, const QString &error)
{
    const bool inTunnel = exitCode == 0 && relayLauncher->hasClient();
    check.terminalInTunnel = inTunnel;
    if (inTunnel)
        check.terminalAway.invalidate();
    else if (!check.terminalAway.isValid())
        check.terminalAway.start();
    emit terminalSeen(inTunnel);
    pcInternet->refresh();
    // Looked for only while the system says "limited": the relay's own connections out prove it wrong.
    if (inTunnel && pcInternet->connectivity() == PcConnectivity::Limited
            && PortOwner::hasOutsideConnection(processHelper.relayProcessId()))
        lastWayOut.start();
    ListFacts facts;
    facts.exitCode = exitCode;
    facts.output = output;
    facts.error = error;
    facts.serial = processHelper.serial();
    facts.relayRunning = processHelper.isRelayRunning();
    facts.relay = check.relay;
    facts.phase = check.phase;
    facts.listRuns = check.listRuns;
    facts.adbPortStranger = !adbClientFinder->strangerOnPort().isEmpty();
    facts.fightSeen = adbServerWatch->fightSeen();
    facts.terminalInTunnel = inTunnel;
    facts.terminalAwayMs = inTunnel ? 0 : check.terminalAway.elapsed();
    facts.terminalAppMissing = clientStarter->appMissing();
    facts.terminalStartRefused = clientStarter->startRefused();
    facts.terminalConsentNeeded = clientStarter->consentNeeded();
    facts.otherVpn = clientStarter->otherVpn();
    facts.otherVpnLockdown = clientStarter->otherVpnLockdown();
    facts.pcInternet = pcInternet->connectivity();
    facts.wayOutSeen = lastWayOut.isValid() && lastWayOut.elapsed() < wayOutProofMs;
    // The terminal's client is started beside the check, which goes on at once.
    clientStarter->checked(pcHalfStands(facts), check.ruleJustSet && check.phase == CheckPhase::Rechecking, inTunnel,
                           facts.terminalAwayMs);
    follow(decideAfterList(facts));
}

void Supervisor::follow(const CheckDecision &decision)
{
    if (decision.status)
        setStatus(*decision.status);
    // The forwards serve the shop's software on the PC, with or without the PC's internet.
    // Those of a setup pass are all set right after it: none is put back before.
    if ((decision.status == Connected || decision.status == PcOffline) && !check.forwardsDue)
        forwardKeeper->putBackMissing();
    switch (decision.next) {
    case NextStep::Finish:
        finishCheck();
        break;
    case NextStep::ListDevices:
        listDevices();
        break;
    case NextStep::ListAgain:
        processHelper.setDeviceSerial(decision.serial);
        listReverse(check.phase == CheckPhase::Rechecking ? CheckPhase::Rechecking : CheckPhase::Listing);
        break;
    case NextStep::RunSetup:
        launchRelay();
        break;
    }
}

void Supervisor::listDevices()
{
    check.phase = CheckPhase::ListingDevices;
    processHelper.listDevices([this](const RunResult &result) {
        // A list cut short by a kill or an error names no device for sure.
        follow(decideAfterDevices(result.succeeded() ? result.outputText() : QString(), check.listRuns));
    });
}

// The one place where a check ends and the next one is armed.
void Supervisor::finishCheck()
{
    check.phase = CheckPhase::Idle;
    if (check.requested)
        checkConnection();
    else
        pollTimer->start();
}

// The setup pass: our relay runs and listens first, so that the rule never leads elsewhere.
void Supervisor::launchRelay()
{
    check.phase = CheckPhase::StartingRelay;
    relayLauncher->launch(check.relay, [this](RelayState state) { relayLaunched(state); });
}

void Supervisor::relayLaunched(RelayState state)
{
    check.relay = state;
    check.phase = CheckPhase::SettingUp;
    setRule();
}

// What the terminal needs to come in is our rule; for a relay that does not listen, its
// removal, so that the terminal's traffic never reaches another program on the port.
void Supervisor::setRule()
{
    if (check.relay != RelayState::Listening) {
        processHelper.removeReverse([this](const RunResult &) { recheck(); });
        return;
    }
    processHelper.setupReverse([this](const RunResult &result) { ruleSet(result); });
}

// A rule set tells what a list would: none is run again.
void Supervisor::ruleSet(const RunResult &result)
{
    if (!result.succeeded()) {
        recheck();
        return;
    }
    check.ruleSet = true;
    check.ruleJustSet = true;
    // The terminal's client finds a new rule within its retry interval.
    check.terminalAway.start();
    scheduleForwards();
    check.phase = CheckPhase::Rechecking;
    judge(0, relayRuleListed, QString());
}

void Supervisor::recheck()
{
    scheduleForwards();
    listReverse(CheckPhase::Rechecking);
}

// The forwards serve the shop's software, not the terminal's internet: they are started
// once the check's judgement is on screen.
void Supervisor::scheduleForwards()
{
    check.forwardsDue = true;
    QTimer::singleShot(forwardsAfterStateMs, this, &Supervisor::setForwards);
}

void Supervisor::setForwards()
{
    check.forwardsDue = false;
    // Each runs in a process of its own, side by side; one still running from before is left to end.
    processHelper.forwardPort1();
    processHelper.forwardPort2();
    processHelper.forwardPort3();
}

// A plug-in is a serial that comes into the tracker's list; a serial that leaves it is a
// device unplugged, whatever any check showed meanwhile.
void Supervisor::devicesTracked(const QStringList &serials)
{
    if (deviceUnplugged(trackedSerials, serials)) {
        clientStarter->deviceGone();
        // The next plug-in's start names the DNS servers of the PC as it is then.
        pcInternet->readDnsServers();
    }
    // The one device adb lists is the terminal, whose VPN consent is remembered by its name.
    if (serials.size() == 1)
        clientStarter->setTerminal(serials.first());
    trackedSerials = serials;
}
