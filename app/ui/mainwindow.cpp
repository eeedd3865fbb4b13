#include "ui/mainwindow.h"
#include "ui_mainwindow.h"
#include "ui/announcer.h"
#include "system/pcinternet.h"
#include "cycle/adbclientfinder.h"
#include "process/adboutput.h"
#include "cycle/adbserverwatch.h"
#include "cycle/clientstarter.h"
#include "cycle/forwardkeeper.h"
#include "process/relaylauncher.h"
#include "ui/scaledpicture.h"
#include "ui/traylook.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <iterator>

namespace {

// At exit the rule goes with one command; a hung adb must not hold the exit up for long.
const int ruleRemovalTimeout = 1000;

// What the window says when the system reports that the PC has no internet, by its kind.
const char *pcOfflineText(PcConnectivity connectivity)
{
    switch (connectivity) {
    case PcConnectivity::Portal:
        return "Войдите в сеть в браузере компьютера";
    case PcConnectivity::Limited:
        return "Компьютер в сети, но без интернета";
    default:
        return "Нет интернета на компьютере";
    }
}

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

} // namespace

MainWindow::MainWindow(EventLog *eventLog, QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
    , servingClaim(servingClaimName(), NamedLock::Machine)
{
    // First: the form's set-up may already change the window's state, which it is told of.
    announcer = new Announcer(eventLog, [this] { return isVisible() && !isMinimized(); }, this);
    ui->setupUi(this);

    setWindowTitle(QString("Тернил.Интернет v%1").arg("5.0.1"));
    setWindowIcon(QIcon(QPixmap(":/images/logo.png")));

    setTrayIconActions();
    showTrayIcon();
    connect(announcer, &Announcer::message, this, [this](const QString &title, const QString &text) {
        trayIcon->showMessage(title, text, trayIcon->icon());
    });

    ui->icon_help->setPixmap(scaledPicture(":/images/help.png", devicePixelRatioF()));
    ui->text_label->setStyleSheet("font-family: Roboto; font-size: 20px; font-weight: 500; "
                                  "line-height: 24px; text-align: left;");
    // The longer states' texts take two lines rather than push the picture out; all the
    // row's width that the picture leaves is theirs, or they would wrap at every word.
    ui->text_label->setWordWrap(true);
    ui->text_label->setMinimumWidth(260);
    // The form's tool tip holds the support address, so link and tool tip cannot drift apart.
    ui->text_help->setText(QString("<a style='font-family: Noto Sans; font-size: 14px; font-weight: 600; "
                                   "line-height: 22px; text-align: left; color: #0986E2; "
                                   "text-decoration: none;' href='%1'>Помощь в подключении</a>")
                                   .arg(ui->text_help->toolTip()));
    ui->text_help->setTextFormat(Qt::RichText);
    ui->text_help->setTextInteractionFlags(Qt::TextBrowserInteraction);
    ui->text_help->setOpenExternalLinks(true);

    connect(&processHelper, &ProcessHelper::commandOutput, this, &MainWindow::handleCommandOutput);
    connect(&processHelper, &ProcessHelper::commandError, this, &MainWindow::handleCommandError);
    connect(&processHelper, &ProcessHelper::commandExitCode, this, &MainWindow::handleCommandExitCode);
    connect(&processHelper, &ProcessHelper::setupCommandFinished, this, &MainWindow::runNextSetupCommand);
    connect(&processHelper, &ProcessHelper::devicesListed, this, &MainWindow::handleDevicesListed);
    connect(&processHelper, &ProcessHelper::serverStartFinished, this, [this] {
        if (check.phase != CheckPhase::StartingServer)
            return;
        check.phase = CheckPhase::Idle;
        checkConnection();
    });
    // adb tells at once of a device that comes, goes or lets debugging in; the poll stays
    // as the safety net.
    connect(&processHelper, &ProcessHelper::devicesChanged, this, &MainWindow::checkConnection);
    // So does the relay of the terminal's tunnel client coming and going; the connection
    // table stays the judge, so a relay that logs nothing is still right within a poll.
    connect(&processHelper, &ProcessHelper::relayClientsChanged, this, &MainWindow::checkConnection);
    relayLauncher = new RelayLauncher(processHelper, this);
    connect(relayLauncher, &RelayLauncher::finished, this, &MainWindow::handleRelayLaunched);
    connect(&processHelper, &ProcessHelper::relayStarted, this, [this] {
        announcer->log(QStringLiteral("Ретранслятор запущен, PID %1").arg(processHelper.relayProcessId()));
    });
    connect(&processHelper, &ProcessHelper::relayFinished, this, [this](int exitCode, QProcess::ExitStatus exitStatus) {
        announcer->log(exitStatus == QProcess::NormalExit
                               ? QStringLiteral("Ретранслятор завершился, код %1").arg(exitCode)
                               : QStringLiteral("Ретранслятор аварийно завершился"));
    });
    adbServerWatch = new AdbServerWatch(this);
    connect(adbServerWatch, &AdbServerWatch::otherAdbNamed, this, [this] {
        if (shownStatus == AdbServerFight)
            setStatus(AdbServerFight);
    });

    adbClientFinder = new AdbClientFinder(processHelper.deployedAdb(), this);
    connect(adbClientFinder, &AdbClientFinder::changed, announcer, &Announcer::log);
    connect(&processHelper, &ProcessHelper::commandError, adbServerWatch, &AdbServerWatch::noteAdbError);
    connect(adbClientFinder, &AdbClientFinder::otherAdbInTheWay, adbServerWatch, &AdbServerWatch::noteOtherAdb);
    forwardKeeper = new ForwardKeeper(processHelper, this);
    clientStarter = new ClientStarter(processHelper, this);
    connect(clientStarter, &ClientStarter::event, announcer, &Announcer::log);

    pcInternet = new PcInternet(this);
    connect(pcInternet, &PcInternet::changed, this, [this] {
        announcer->log(QStringLiteral("Интернет компьютера: %1 — %2")
                               .arg(connectivityWords(pcInternet->connectivity()), pcInternet->report()));
        // It tells apart only a tunnel with the terminal in it: that one is judged again at
        // once; any other state takes the change in at its next check.
        if (shownStatus == Connected || shownStatus == PcOffline)
            checkConnection();
    });

    pollTimer = new QTimer(this);
    pollTimer->setSingleShot(true);
    pollTimer->setInterval(1000);
    connect(pollTimer, &QTimer::timeout, this, [this] { checkConnection(); });

    setStatus(SettingUp);
    extractTools();
    checkConnection();
}

MainWindow::~MainWindow()
{
    // A child ended during teardown must not reach handlers of a half-destroyed window.
    processHelper.disconnect(this);
    relayLauncher->disconnect(this);
    // Left behind, the rule would lead the terminal's traffic to whatever listens on the
    // relay's port next. The forwards harm nobody and stay.
    if (check.ruleSet) {
        const QString fault = processHelper.removeReverseBeforeExit(ruleRemovalTimeout);
        announcer->log(fault.isEmpty() ? QStringLiteral("Правило adb reverse снято")
                                       : QStringLiteral("Правило adb reverse не снято — ") + fault);
    }
    announcer->leaving();
    delete ui;
}

// A run's output may come in pieces: the whole of it is judged once the run has ended.
void MainWindow::handleCommandOutput(QString output)
{
    if (check.phase == CheckPhase::Listing || check.phase == CheckPhase::Rechecking)
        lastOutput += output;
}

void MainWindow::handleCommandError(QString error)
{
    Q_UNUSED(error);
}

void MainWindow::handleCommandExitCode(int exitCode, QProcess::ExitStatus exitStatus)
{
    if (check.phase != CheckPhase::Listing && check.phase != CheckPhase::Rechecking)
        return;
    const QString error = processHelper.listError();
    adbServerWatch->noteListRun(exitCode, exitStatus, error);
    const bool inTunnel = exitCode == 0 && relayLauncher->hasClient();
    if (inTunnel)
        check.terminalAway.invalidate();
    else if (!check.terminalAway.isValid())
        check.terminalAway.start();
    announcer->terminalSeen(inTunnel);
    pcInternet->refresh();
    const ListFacts facts { exitCode, lastOutput, error, processHelper.serial(), processHelper.isRelayRunning(),
                            check.relay, check.phase, check.listRuns, adbServerWatch->strangerHoldsPort(),
                            adbServerWatch->fightSeen(), inTunnel, inTunnel ? 0 : check.terminalAway.elapsed(),
                            clientStarter->appMissing(), pcInternet->connectivity() };
    // The terminal's client is started beside the check, which goes on at once.
    clientStarter->checked(pcHalfStands(facts), check.ruleJustSet && check.phase == CheckPhase::Rechecking, inTunnel,
                           facts.terminalAwayMs);
    follow(decideAfterList(facts));
}

void MainWindow::handleDevicesListed(QString output)
{
    if (check.phase == CheckPhase::ListingDevices)
        follow(decideAfterDevices(output, check.listRuns));
}

void MainWindow::setStatus(ConnectionStatus status)
{
    static const struct {
        ConnectionStatus status;
        const char *picture;
        const char *text;
        const char *namedText = nullptr;  // when the program that stands in the way is known
    } shownStates[] = {
        { SettingUp, ":/images/connect.png", "Настройка устройства..." },
        { DeviceNotFound, ":/images/error.png", "Устройство не найдено" },
        { Connected, ":/images/success.png", "Интернет подключен" },
        { DebuggingNotAllowed, ":/images/connect.png", "Разрешите отладку по USB на экране терминала" },
        { SeveralDevices, ":/images/error.png", "Несколько устройств: оставьте только терминал" },
        { RelayPortTaken, ":/images/error.png", "Порт 31416 занят другой программой", "Порт 31416 занят: %1" },
        { RelayCannotStart, ":/images/error.png", "Не удаётся запустить gnirehtet" },
        { AdbCannotStart, ":/images/error.png", "Не удаётся запустить adb.exe" },
        { ServedElsewhere, ":/images/error.png", "Терминал обслуживает другой пользователь" },
        { AdbPortTaken, ":/images/error.png", "Порт adb занят другой программой", "Порт adb занят: %1" },
        { AdbServerFight, ":/images/error.png", "Мешает adb другой программы", "Мешает другой adb: %1" },
        { TerminalNotConnected, ":/images/error.png", "Терминал не подключился к интернету" },
        { TerminalAppMissing, ":/images/error.png", "На терминале нет программы для интернета" },
        { PcOffline, ":/images/error.png", "Нет интернета на компьютере" },
        { ClaimTakenByStranger, ":/images/error.png", "Обслуживанию терминала мешает чужая программа" },
        { ClaimUnavailable, ":/images/error.png", "Не удаётся начать обслуживание терминала" },
    };
    QString name = status == RelayPortTaken ? relayLauncher->portHolder()
                 : status == AdbPortTaken ? adbServerWatch->strangerName()
                 : status == AdbServerFight ? adbServerWatch->otherAdbName() : QString();
    // Two lines at most: a name longer than a line keeps its start and its end, and is
    // kept whole on one line (split over two it would push the text to a third). The
    // style sheet's font counts only once the label is polished.
    ui->text_label->ensurePolished();
    name = ui->text_label->fontMetrics().elidedText(name, Qt::ElideMiddle, ui->text_label->minimumWidth() * 9 / 10);
    name.replace(QLatin1Char(' '), QChar::Nbsp);
    for (const auto &shown : shownStates) {
        if (shown.status == status) {
            if (trayLook(status) != trayLook(shownStatus))
                trayIcon->setIcon(trayLookIcon(trayLook(status)));
            shownStatus = status;
            // The kind of the PC's missing internet has words of its own.
            const QString plain = QString::fromUtf8(status == PcOffline ? pcOfflineText(pcInternet->connectivity())
                                                                        : shown.text);
            const QString text = !name.isEmpty() && shown.namedText ? QString::fromUtf8(shown.namedText).arg(name)
                                                                    : plain;
            ui->icon_label->setPixmap(scaledPicture(shown.picture, devicePixelRatioF()));
            ui->text_label->setText(text);
            // Kept in the tray, the window is not seen: the icon's tool tip tells the state.
            if (const QString tip = QString("Тернил.Интернет — %1").arg(text); trayIcon->toolTip() != tip)
                trayIcon->setToolTip(tip);
            // The log names the cause beside the state's plain text.
            const QString cause = causeOf(status);
            const QString logged = plain + (cause.isEmpty() ? QString() : " — " + cause);
            announcer->stateShown(status, logged, text);
            return;
        }
    }
}

// What the log names beside a state: who stands in the way, or adb's own words.
QString MainWindow::causeOf(ConnectionStatus status) const
{
    switch (status) {
    case RelayPortTaken:
        return relayLauncher->portHolderDetails();
    case AdbPortTaken:
        return adbServerWatch->strangerName();
    case AdbServerFight:
        return adbServerWatch->otherAdbName();
    case PcOffline:
        return pcInternet->report();
    case ServedElsewhere:
    case ClaimTakenByStranger:
    case ClaimUnavailable:
        return servingClaim.details();
    case DeviceNotFound:
    case DebuggingNotAllowed:
    case SeveralDevices:
        return processHelper.listError().isEmpty() ? QString()
                                                   : QStringLiteral("adb: ") + processHelper.listError().simplified();
    default:
        return QString();
    }
}

// The one place where a check starts. One asked for during a check follows its end.
void MainWindow::checkConnection()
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
    announcer->claimTried(claim == NamedLock::Locked);
    if (claim != NamedLock::Locked) {
        setStatus(claim == NamedLock::HeldElsewhere  ? ServedElsewhere
                  : claim == NamedLock::HeldByStranger ? ClaimTakenByStranger
                                                       : ClaimUnavailable);
        finishCheck();
        return;
    }
    // Another program's adb server on adb's port is served by its own client: ours would kill it.
    processHelper.setAdbProgram(adbClientFinder->choose());
    // With no adb server yet (the first start after sign-in) the tracker and the list would
    // each start one, and the loser would say there is no device. Whatever the start's
    // outcome, the check goes on after it: the list then tells what is wrong.
    if (!check.serverStarted && processHelper.startServer()) {
        check.serverStarted = true;
        check.phase = CheckPhase::StartingServer;
        return;
    }
    if (processHelper.trackDevices())
        announcer->trackerStarted();
    check.listRuns = 0;
    listReverse(CheckPhase::Listing);
}

void MainWindow::listReverse(CheckPhase phase)
{
    check.phase = phase;
    ++check.listRuns;
    // A run that prints nothing must count as an empty list, not as the previous one's.
    lastOutput.clear();
    if (!processHelper.listReverse()) {
        setStatus(AdbCannotStart);
        // Polling goes on, so that a restored adb is found at the next check.
        finishCheck();
    }
}

void MainWindow::follow(const CheckDecision &decision)
{
    if (decision.status)
        setStatus(*decision.status);
    // The forwards serve the shop's software on the PC, with or without the PC's internet.
    if (decision.status == Connected || decision.status == PcOffline)
        forwardKeeper->putBackMissing();
    if (decision.status == DeviceNotFound)
        clientStarter->deviceGone();
    switch (decision.next) {
    case NextStep::Finish:
        finishCheck();
        break;
    case NextStep::ListDevices:
        check.phase = CheckPhase::ListingDevices;
        if (!processHelper.listDevices())
            follow(decideAfterDevices(QString(), check.listRuns));
        break;
    case NextStep::ListAgain:
        processHelper.setDeviceSerial(decision.serial);
        listReverse(check.phase == CheckPhase::Rechecking ? CheckPhase::Rechecking : CheckPhase::Listing);
        break;
    case NextStep::RunSetup:
        runSetupCommands();
        break;
    }
}

// The one place where a check ends and the next one is armed.
void MainWindow::finishCheck()
{
    check.phase = CheckPhase::Idle;
    if (check.requested)
        checkConnection();
    else
        pollTimer->start();
}

void MainWindow::runSetupCommands()
{
    check.phase = CheckPhase::StartingRelay;
    relayLauncher->launch(check.relay);
}

void MainWindow::handleRelayLaunched(RelayState state)
{
    if (check.phase != CheckPhase::StartingRelay)
        return;
    check.relay = state;
    check.phase = CheckPhase::SettingUp;
    check.setupStep = 0;
    runNextSetupCommand();
}

// Each command starts once the one before has ended; one that cannot start is passed over.
void MainWindow::runNextSetupCommand()
{
    if (check.phase != CheckPhase::SettingUp)
        return;
    // The rule is set only for a relay of ours that listens; otherwise it goes, so that
    // the terminal's traffic never reaches another program on the port.
    const bool setRule = check.relay == RelayState::Listening;
    using Command = bool (ProcessHelper::*)();
    const Command commands[] = { setRule ? &ProcessHelper::setupReverse : &ProcessHelper::removeReverse,
                                 &ProcessHelper::forwardPort1, &ProcessHelper::forwardPort2,
                                 &ProcessHelper::forwardPort3 };
    while (check.setupStep < int(std::size(commands))) {
        const int step = check.setupStep++;
        if ((processHelper.*commands[step])()) {
            if (step == 0 && setRule) {
                check.ruleSet = true;
                check.ruleJustSet = true;
                // The terminal's client finds a new rule within its retry interval.
                check.terminalAway.start();
            }
            return;
        }
    }
    listReverse(CheckPhase::Rechecking);
}

void MainWindow::extractTools()
{
    const QString tempPath = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    // Qt gives an empty path for a temporary directory that does not exist; appending to
    // it would write the tools into the root directory.
    if (tempPath.isEmpty())
        return;
    copyResourceFile(":/resource/adb.exe", tempPath + "/adb.exe");
    copyResourceFile(":/resource/gnirehtet.exe", tempPath + "/gnirehtet.exe");
    copyResourceFile(":/resource/AdbWinApi.dll", tempPath + "/AdbWinApi.dll");
    copyResourceFile(":/resource/AdbWinUsbApi.dll", tempPath + "/AdbWinUsbApi.dll");
}

void MainWindow::copyResourceFile(const QString &source, const QString &destination)
{
    QByteArray data;
    QFile sourceFile(source);
    if (sourceFile.open(QIODevice::ReadOnly)) {
        data = sourceFile.readAll();
        sourceFile.close();
    }
    // Nothing to write: keep whatever tool is there rather than leave an empty file.
    if (data.isEmpty())
        return;

    // A link in a shared temporary directory may have been planted to redirect the write.
    if (QFileInfo(destination).isSymLink())
        return;

    const QFileDevice::Permissions toolMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                            | QFileDevice::ExeOwner;
    // An identical copy is kept: rewriting it would cost a disk sync at every start.
    QFile existing(destination);
    if (existing.size() == data.size() && existing.open(QIODevice::ReadOnly) && existing.readAll() == data) {
        existing.close();
        existing.setPermissions(toolMode);
        return;
    }

    // The copy replaces the destination only once every byte is on disk.
    QSaveFile destinationFile(destination);
    if (!destinationFile.open(QIODevice::WriteOnly))
        return;
    // A short write (full disk, file size limit) must not commit a truncated tool.
    if (destinationFile.write(data) != data.size()) {
        destinationFile.cancelWriting();
        return;
    }
    destinationFile.setPermissions(toolMode);
    destinationFile.commit();
}

void MainWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized())
        hide();
    if (event->type() == QEvent::WindowStateChange)
        announcer->windowChanged();
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    announcer->windowChanged();
}

void MainWindow::hideEvent(QHideEvent *event)
{
    QMainWindow::hideEvent(event);
    announcer->windowChanged();
}

void MainWindow::trayIconActivated(QSystemTrayIcon::ActivationReason reason)
{
    switch (reason) {
    case QSystemTrayIcon::Trigger:
    case QSystemTrayIcon::DoubleClick:
        showNormal();
        break;
    default:
        break;
    }
}

void MainWindow::setTrayIconActions()
{
    minimizeAction = new QAction("Свернуть", this);
    restoreAction = new QAction("Восстановить", this);
    quitAction = new QAction("Выход", this);

    connect(minimizeAction, SIGNAL(triggered()), this, SLOT(hide()));
    connect(restoreAction, SIGNAL(triggered()), this, SLOT(showNormal()));
    connect(quitAction, SIGNAL(triggered()), qApp, SLOT(quit()));

    trayIconMenu = new QMenu(this);
    trayIconMenu->addAction(minimizeAction);
    trayIconMenu->addAction(restoreAction);
    trayIconMenu->addAction(quitAction);
}

void MainWindow::showTrayIcon()
{
    trayIcon = new QSystemTrayIcon(this);
    trayIcon->setIcon(trayLookIcon(trayLook(shownStatus)));
    trayIcon->setContextMenu(trayIconMenu);
    // As «Восстановить» does.
    connect(trayIcon, &QSystemTrayIcon::messageClicked, restoreAction, &QAction::trigger);
    connect(trayIcon, SIGNAL(activated(QSystemTrayIcon::ActivationReason)),
            this, SLOT(trayIconActivated(QSystemTrayIcon::ActivationReason)));
    trayIcon->setVisible(true);
}
