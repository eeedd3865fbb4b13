#include "cycle/clientstarter.h"

#include "process/processhelper.h"

#include <QTimer>

#include <utility>

namespace {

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
}

void ClientStarter::checked(bool ruleStands, bool ruleJustSet, bool inTunnel, qint64 awayMs)
{
    this->inTunnel = inTunnel;
    seenInTunnel = seenInTunnel || inTunnel;
    if (seenInTunnel)
        restartCheck->stop();
    ClientFacts facts { ruleStands, ruleJustSet, inTunnel, awayMs, startsSent,
                        lastStart.isValid() ? lastStart.elapsed() : 0, app, packageAsked,
                        running != ClientCall::None };
    facts.seenInTunnel = seenInTunnel;
    facts.restarted = restarted;
    facts.refused = refused;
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
    } else if (call == ClientCall::Start || call == ClientCall::Restart) {
        // The restart is the plug-in's own: the starts after it keep their pace.
        if (call == ClientCall::Start)
            ++startsSent;
        lastStart.start();
        restarted = restarted || call == ClientCall::Restart;
        send(call, call == ClientCall::Start);
    }
    // The poll comes only in a second: the restart's moment is looked at on time.
    if (ruleStands && !inTunnel && startsSent > 0 && !restarted && !seenInTunnel && !refused
            && awayMs < clientRestartAfterRuleMs && !restartCheck->isActive())
        restartCheck->start(int(clientRestartAfterRuleMs - awayMs));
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
    const bool normal = result.started && !result.killed && result.exitStatus == QProcess::NormalExit;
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
    app = appPresenceFrom(!result.killed && result.exitStatus == QProcess::NormalExit, result.outputText(),
                          result.errorText());
    if (app == AppPresence::Missing)
        emit event(QStringLiteral("На терминале нет приложения %1 (pm path)").arg(tunnelAppPackage));
}
