#include "cycle/clientstarter.h"

#include "cycle/vpnconsent.h"
#include "process/processhelper.h"

#include <QTimer>

#include <algorithm>

#include <utility>

namespace {

// While another app's always-on VPN keeps ours out, it is looked at again this often.
const qint64 alwaysOnLookMs = 3000;

// The line of Android's answer that tells what happened: its error, or else its first line.
QString tellingLine(const QString &output, const QString &error)
{
    const QStringList lines = (output + QLatin1Char('\n') + error).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        if (line.contains(QLatin1String("Exception:")) || line.startsWith(QLatin1String("Error:")))
            return line.trimmed();
    }
    return lines.isEmpty() ? QString() : lines.first().trimmed();
}

// Why a run on the terminal told nothing, for the log.
QString failureWords(const RunResult &result)
{
    if (!result.started)
        return QStringLiteral("adb не запущен: ") + result.refusal;
    if (result.killed)
        return QStringLiteral("adb не ответил и остановлен");
    return tellingLine(result.outputText(), result.errorText());
}

} // namespace

ClientStarter::ClientStarter(ProcessHelper &processHelper, QObject *parent)
    : QObject(parent)
    , processHelper(processHelper)
    , restartCheck(new QTimer(this))
{
    restartCheck->setSingleShot(true);
    connect(restartCheck, &QTimer::timeout, this, &ClientStarter::checkWanted);
}

void ClientStarter::setDnsServers(const QStringList &servers)
{
    const QStringList usable = dnsServersForTerminal(servers);
    const bool changed = dnsKnown && usable != dnsServers;
    dnsKnown = true;
    if (!changed)
        return;
    const QString before = dnsServers.join(QStringLiteral(", "));
    dnsServers = usable;
    if (!inTunnel)
        return;
    dnsChanged = true;
    emit event(QStringLiteral("DNS компьютера сменились (%1 → %2): клиент туннеля будет перезапущен с новыми")
                       .arg(before.isEmpty() ? QStringLiteral("нет") : before,
                            usable.isEmpty() ? QStringLiteral("DNS терминала по умолчанию") : usable.join(QStringLiteral(", "))));
    emit checkWanted();
}

void ClientStarter::deviceGone()
{
    ++plugIn;
    dnsChanged = false;
    restartCheck->stop();
    form = ClientForm::Activity;
    startsSent = 0;
    lastStart.invalidate();
    app = AppPresence::Unknown;
    packageAsked = false;
    seenInTunnel = false;
    restarted = false;
    refused = false;
    consent = Consent::NotAsked;
    alwaysOn.asked = false;
    alwaysOn.package.clear();
    alwaysOn.lockdown = false;
}

void ClientStarter::checked(bool ruleStands, bool ruleJustSet, bool inTunnel, qint64 awayMs)
{
    this->inTunnel = inTunnel;
    seenInTunnel = seenInTunnel || inTunnel;
    if (inTunnel && consent == Consent::Needed) {
        // Someone tapped «OK» on the terminal.
        consent = Consent::Asked;
        consentFound.insert(terminal);
    }
    // A client that does not come in after a start may have lost its consent (the app
    // reinstalled): the next plug-in reads it again.
    if (!inTunnel && startsSent > 0 && awayMs >= clientRestartAfterMs)
        consentFound.remove(terminal);
    if (seenInTunnel)
        restartCheck->stop();
    ClientFacts facts;
    facts.ruleStands = ruleStands;
    facts.ruleJustSet = ruleJustSet;
    facts.terminalInTunnel = inTunnel;
    facts.awayMs = awayMs;
    facts.startsSent = startsSent;
    facts.sinceLastStartMs = lastStart.isValid() ? lastStart.elapsed() : 0;
    facts.app = app;
    facts.packageAsked = packageAsked;
    facts.callRunning = running != ClientCall::None;
    facts.seenInTunnel = seenInTunnel;
    facts.restarted = restarted;
    // While the dialog waits for its tap, a restart would only raise it again; a start at the
    // usual pace brings back one that was dismissed.
    facts.refused = refused || consent == Consent::Needed;
    facts.dnsChanged = dnsChanged;
    const ClientCall call = decideClientCall(facts);
    if (call == ClientCall::AskPackage) {
        // Once, whatever comes of it: a shell that hangs is not asked at every check.
        packageAsked = true;
        running = call;
        processHelper.runOnTerminal({ "pm", "path", tunnelAppPackage },
                                    [this, sentPlugIn = plugIn](const RunResult &result) {
            packageAnswered(sentPlugIn, result);
        });
    } else if (call == ClientCall::Restart && inTunnel) {
        // For the PC's new DNS servers: the plug-in's own restart and the starts' pace stay as they were.
        dnsChanged = false;
        send(call, false);
    } else if (call == ClientCall::Start && startsSent == 0 && consent == Consent::NotAsked
               && !consentFound.contains(terminal)) {
        askConsent();
    } else if (call == ClientCall::Start || call == ClientCall::Restart) {
        // The restart is the plug-in's own: the starts after it keep their pace.
        if (call == ClientCall::Start)
            ++startsSent;
        lastStart.start();
        restarted = restarted || call == ClientCall::Restart;
        send(call, call == ClientCall::Start);
    }
    // Android refuses our VPN's start without a word while another app is the always-on VPN:
    // looked at once a start has had its time, and every few seconds while it stands.
    if (running == ClientCall::None && ruleStands && !inTunnel && startsSent > 0
            && (alwaysOn.package.isEmpty() ? !alwaysOn.asked && awayMs >= clientRestartAfterMs
                                           : alwaysOn.since.elapsed() >= alwaysOnLookMs))
        askAlwaysOn();
    // The poll comes only in a second: the restart's moment is looked at on time.
    if (ruleStands && !inTunnel && startsSent > 0 && !restarted && !seenInTunnel && !refused
            && consent != Consent::Needed && !restartCheck->isActive()) {
        const qint64 since = std::min(awayMs, lastStart.elapsed());
        if (since < clientRestartAfterRuleMs)
            restartCheck->start(int(clientRestartAfterRuleMs - since));
    }
}

void ClientStarter::askConsent()
{
    consent = Consent::Asked;
    running = ClientCall::Start;
    processHelper.runOnTerminal(vpnConsentQuery(), [this, sentPlugIn = plugIn](const RunResult &result) {
        consentRead(sentPlugIn, result);
    });
}

void ClientStarter::consentRead(int sentPlugIn, const RunResult &result)
{
    running = ClientCall::None;
    if (sentPlugIn != plugIn)
        return;
    const QString output = result.outputText();
    const QString error = result.errorText();
    switch (vpnConsentFrom(result.endedNormally(), output,
                           error)) {
    case VpnConsent::Allowed:
        consentFound.insert(terminal);
        emit event(QStringLiteral("Разрешение VPN для клиента туннеля на терминале уже дано"));
        break;
    case VpnConsent::NotAllowed:
        running = ClientCall::Start;
        processHelper.runOnTerminal(vpnConsentGrant(), [this, sentPlugIn](const RunResult &result) {
            consentGiven(sentPlugIn, result);
        });
        return;
    case VpnConsent::NoRight:
        consent = Consent::Needed;
        emit event(QStringLiteral("Разрешение VPN не прочитать с компьютера, нужно нажать «ОК» на терминале: %1")
                           .arg(tellingLine(output, error)));
        break;
    case VpnConsent::Unknown:
        emit event(QStringLiteral("Разрешение VPN на терминале не прочитано: %1").arg(failureWords(result)));
        break;
    }
    sendFirstStart();
}

void ClientStarter::consentGiven(int sentPlugIn, const RunResult &result)
{
    running = ClientCall::None;
    if (sentPlugIn != plugIn)
        return;
    const QString output = result.outputText();
    const QString error = result.errorText();
    switch (consentGrantFrom(result.endedNormally(), output,
                             error)) {
    case ConsentGrant::Given:
        consentFound.insert(terminal);
        emit event(QStringLiteral("Разрешение VPN для клиента туннеля дано с компьютера (appops set %1 %2 allow)")
                           .arg(tunnelAppPackage, vpnConsentOp));
        break;
    case ConsentGrant::Refused:
        consent = Consent::Needed;
        emit event(QStringLiteral("Терминал не даёт дать разрешение VPN с компьютера, нужно нажать «ОК» на терминале: %1")
                           .arg(tellingLine(output, error)));
        break;
    case ConsentGrant::Unknown:
        emit event(QStringLiteral("Разрешение VPN на терминале не дано: %1").arg(failureWords(result)));
        break;
    }
    sendFirstStart();
}

void ClientStarter::sendFirstStart()
{
    ++startsSent;
    lastStart.start();
    send(ClientCall::Start, true);
}

void ClientStarter::askAlwaysOn()
{
    alwaysOn.asked = true;
    alwaysOn.since.start();
    running = ClientCall::AskPackage;
    processHelper.runOnTerminal(alwaysOnVpnQuery(), [this, sentPlugIn = plugIn](const RunResult &result) {
        alwaysOnRead(sentPlugIn, result);
    });
}

void ClientStarter::alwaysOnRead(int sentPlugIn, const RunResult &result)
{
    running = ClientCall::None;
    if (sentPlugIn != plugIn)
        return;
    const AlwaysOnVpn vpn = alwaysOnVpnFrom(result.endedNormally(),
                                            result.outputText(), result.errorText());
    if (vpn.kind == AlwaysOnVpn::Named && vpn.package != tunnelAppPackage) {
        if (vpn.package != alwaysOn.package) {
            alwaysOn.package = vpn.package;
            running = ClientCall::AskPackage;
            processHelper.runOnTerminal(alwaysOnLockdownQuery(), [this, sentPlugIn](const RunResult &result) {
                lockdownRead(sentPlugIn, result);
            });
        }
        return;
    }
    // Unknown words keep what was known; no other VPN, or ours, lets the client in.
    if (vpn.kind == AlwaysOnVpn::Unknown || alwaysOn.package.isEmpty())
        return;
    emit event(QStringLiteral("Постоянная VPN %1 на терминале отключена: клиент туннеля запускается").arg(alwaysOn.package));
    alwaysOn.package.clear();
    alwaysOn.lockdown = false;
    ++startsSent;
    lastStart.start();
    send(ClientCall::Start, true);
    emit checkWanted();
}

void ClientStarter::lockdownRead(int sentPlugIn, const RunResult &result)
{
    running = ClientCall::None;
    if (sentPlugIn != plugIn)
        return;
    alwaysOn.lockdown = vpnLockdownFrom(result.endedNormally(),
                                        result.outputText(), result.errorText())
            == VpnLockdown::On;
    emit event(QStringLiteral("На терминале постоянная VPN другой программы: %1%2; Android не даёт запустить клиент туннеля")
                       .arg(alwaysOn.package, alwaysOn.lockdown ? QStringLiteral(", трафик вне её заблокирован")
                                                                : QString()));
    emit checkWanted();
}

void ClientStarter::send(ClientCall call, bool start)
{
    running = call;
    stopping = !start;
    sentDns = start ? dnsServers : QStringList();
    processHelper.runOnTerminal(clientCommand(form, start, sentDns),
                                [this, call, sentPlugIn = plugIn](const RunResult &result) {
        startAnswered(call, sentPlugIn, result);
    });
}

void ClientStarter::startAnswered(ClientCall call, int sentPlugIn, const RunResult &result)
{
    running = ClientCall::None;
    const bool normal = result.endedNormally();
    const QString output = result.outputText();
    const QString error = result.errorText();
    const QString how = form == ClientForm::Activity ? QStringLiteral("am start") : QStringLiteral("am broadcast");
    const QString dns = stopping ? QString()
            : sentDns.isEmpty() ? QStringLiteral(", DNS терминала по умолчанию")
                                : QStringLiteral(", DNS ") + sentDns.join(QStringLiteral(", "));
    const QString outcome = !result.started ? QStringLiteral("adb не запущен: ") + result.refusal
                            : normal        ? QStringLiteral("код %1, %2").arg(result.exitCode).arg(tellingLine(output, error))
                                            : QStringLiteral("adb не ответил и остановлен");
    emit event(QStringLiteral("%1 клиента туннеля на терминале (%2%3): %4")
                       .arg(stopping ? QStringLiteral("Остановка") : QStringLiteral("Запуск"), how, dns, outcome));
    // An answer about a terminal that has gone since tells nothing of the one there now.
    if (sentPlugIn != plugIn)
        return;
    const ClientAnswer answer = clientAnswerFrom(normal, output, error);
    if (answer == ClientAnswer::ActivityMissing && form == ClientForm::Activity) {
        // A release up to 2.3 (or no app at all: "pm path" tells that later) takes the
        // broadcast, for as long as this terminal stays plugged in.
        form = ClientForm::Broadcast;
        send(call, !stopping);
        return;
    }
    if (answer == ClientAnswer::Refused && !refused) {
        refused = true;
        emit event(QStringLiteral("Терминал не даёт adb запустить клиент туннеля: нужна «Отладка по USB (настройки безопасности)»"));
    } else if ((answer == ClientAnswer::Started || answer == ClientAnswer::Broadcast) && !stopping && refused) {
        // The setting was switched on since: the restart and the state follow what Android does now.
        refused = false;
        emit event(QStringLiteral("Терминал снова даёт adb запустить клиент туннеля"));
    }
    if (call == ClientCall::Restart && stopping)
        send(call, true);
    // A restart that came due while this start ran is looked at now, not at the poll.
    else if (call == ClientCall::Start && !restarted && !seenInTunnel && !refused && !restartCheck->isActive())
        emit checkWanted();
}

void ClientStarter::packageAnswered(int sentPlugIn, const RunResult &result)
{
    running = ClientCall::None;
    if (sentPlugIn != plugIn)
        return;
    // adb that could not run asked nothing: the next check asks again.
    if (!result.started) {
        packageAsked = false;
        return;
    }
    app = appPresenceFrom(result.endedNormally(), result.outputText(),
                          result.errorText());
    if (app == AppPresence::Missing)
        emit event(QStringLiteral("На терминале нет приложения %1 (pm path)").arg(tunnelAppPackage));
}
