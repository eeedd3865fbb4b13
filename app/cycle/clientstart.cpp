#include "cycle/clientstart.h"

#include <QStringList>

ClientCall decideClientCall(const ClientFacts &facts)
{
    // A client in the tunnel is never disturbed, and without our rule a started one could
    // not come in. One adb run at a time: a hung shell holds up only the next call.
    if (!facts.ruleStands || facts.terminalInTunnel || facts.callRunning || facts.app == AppPresence::Missing)
        return ClientCall::None;
    if (facts.startsSent == 0)
        return facts.ruleJustSet || facts.awayMs >= clientRestartAfterMs ? ClientCall::Start : ClientCall::None;
    // The last start did not bring it in: whether the app is there at all decides what the
    // window says once the terminal has had its time.
    if (!facts.packageAsked && facts.awayMs >= facts.sinceLastStartMs)
        return ClientCall::AskPackage;
    if (facts.awayMs < clientRestartAfterMs || facts.sinceLastStartMs < clientRestartAfterMs)
        return ClientCall::None;
    // A client that will not stay (a terminal that asks its user, an app that stops again)
    // is not pestered: after the first two, one start in a while.
    if (facts.startsSent >= 2 && facts.sinceLastStartMs < clientStartIntervalMs)
        return ClientCall::None;
    return ClientCall::Start;
}

AppPresence appPresenceFrom(bool endedNormally, const QString &output, const QString &error)
{
    if (!endedNormally)
        return AppPresence::Unknown;
    const QStringList lines = output.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line.trimmed().startsWith(QLatin1String("package:")))
            return AppPresence::Installed;
    }
    // pm says nothing at all of a package that is not there. adb's own errors ("error: device
    // offline") come on standard error, the shell's ("pm: not found") too, or, over the raw
    // shell, in the output.
    return output.trimmed().isEmpty() && error.trimmed().isEmpty() ? AppPresence::Missing : AppPresence::Unknown;
}
