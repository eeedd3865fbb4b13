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
    connect(&processHelper, &ProcessHelper::clientCallFinished, this, &ClientStarter::callFinished);
}

void ClientStarter::deviceGone()
{
    ++plugIn;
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
    seenInTunnel = seenInTunnel || inTunnel;
    if (seenInTunnel)
        restartCheck->stop();
    ClientFacts facts { ruleStands, ruleJustSet, inTunnel, awayMs, startsSent,
                        lastStart.isValid() ? lastStart.elapsed() : 0, app, packageAsked,
                        running != ClientCall::None };
    facts.seenInTunnel = seenInTunnel;
    facts.restarted = restarted;
    facts.refused = refused;
    const ClientCall call = decideClientCall(facts);
    if (call == ClientCall::AskPackage && processHelper.runOnTerminal({ "pm", "path", tunnelAppPackage })) {
        // Once, whatever comes of it: a shell that hangs is not asked at every check.
        packageAsked = true;
        running = call;
        runningPlugIn = plugIn;
    } else if ((call == ClientCall::Start || call == ClientCall::Restart) && send(call == ClientCall::Start)) {
        // The restart is the plug-in's own: the starts after it keep their pace.
        if (call == ClientCall::Start)
            ++startsSent;
        lastStart.start();
        restarted = restarted || call == ClientCall::Restart;
        running = call;
        runningPlugIn = plugIn;
    }
    // The poll comes only in a second: the restart's moment is looked at on time.
    if (ruleStands && !inTunnel && startsSent > 0 && !restarted && !seenInTunnel && !refused
            && awayMs < clientRestartAfterRuleMs && !restartCheck->isActive())
        restartCheck->start(int(clientRestartAfterRuleMs - awayMs));
}

bool ClientStarter::send(bool start)
{
    stopping = !start;
    sentDns = start ? dnsServers : QStringList();
    return processHelper.runOnTerminal(clientCommand(form, start, sentDns));
}

void ClientStarter::callFinished(int exitCode, QProcess::ExitStatus exitStatus, const QString &output,
                                 const QString &error)
{
    const ClientCall call = std::exchange(running, ClientCall::None);
    const bool normal = exitStatus == QProcess::NormalExit;
    // An answer about a terminal that has gone since tells nothing of the one there now.
    const bool samePlugIn = runningPlugIn == plugIn;
    if (call == ClientCall::Start || call == ClientCall::Restart) {
        const QString how = form == ClientForm::Activity ? QStringLiteral("am start") : QStringLiteral("am broadcast");
        const QString dns = stopping ? QString()
                : sentDns.isEmpty() ? QStringLiteral(", DNS терминала по умолчанию")
                                    : QStringLiteral(", DNS ") + sentDns.join(QStringLiteral(", "));
        emit event(QStringLiteral("%1 клиента туннеля на терминале (%2%3): %4")
                           .arg(stopping ? QStringLiteral("Остановка") : QStringLiteral("Запуск"), how, dns,
                                normal ? QStringLiteral("код %1, %2").arg(exitCode).arg(tellingLine(output, error))
                                       : QStringLiteral("adb не ответил и остановлен")));
        if (!samePlugIn)
            return;
        const ClientAnswer answer = clientAnswerFrom(normal, output, error);
        if (answer == ClientAnswer::ActivityMissing && form == ClientForm::Activity) {
            // A release up to 2.3 (or no app at all: "pm path" tells that later) takes the
            // broadcast, for as long as this terminal stays plugged in.
            form = ClientForm::Broadcast;
            if (send(!stopping))
                running = call;
            return;
        }
        if (answer == ClientAnswer::Refused && !refused) {
            refused = true;
            emit event(QStringLiteral("Терминал не даёт adb запустить клиент туннеля: нужна «Отладка по USB (настройки безопасности)»"));
        }
        if (call == ClientCall::Restart && stopping && send(true))
            running = call;
        // A restart that came due while this start ran is looked at now, not at the poll.
        else if (call == ClientCall::Start && !restarted && !seenInTunnel && !refused && !restartCheck->isActive())
            emit checkWanted();
        return;
    }
    if (call != ClientCall::AskPackage || !samePlugIn)
        return;
    app = appPresenceFrom(normal, output, error);
    if (app == AppPresence::Missing)
        emit event(QStringLiteral("На терминале нет приложения %1 (pm path)").arg(tunnelAppPackage));
}
