#include "cycle/clientstart.h"

#include <algorithm>

#include <QHostAddress>
#include <QStringList>

namespace {

const QString startAction = QStringLiteral("com.genymobile.gnirehtet.START");
const QString stopAction = QStringLiteral("com.genymobile.gnirehtet.STOP");

bool says(const QString &output, const QString &error, QLatin1String words)
{
    return output.contains(words) || error.contains(words);
}

} // namespace

ClientCall decideClientCall(const ClientFacts &facts)
{
    // A client asks the DNS servers it was started with for as long as it runs: after the PC
    // changed network, those may be out of reach. It is started again with the PC's new ones.
    if (facts.ruleStands && facts.terminalInTunnel && facts.dnsChanged && !facts.callRunning && !facts.refused)
        return ClientCall::Restart;
    // A client in the tunnel is never disturbed, and without our rule a started one could
    // not come in. One adb run at a time: a hung shell holds up only the next call.
    if (!facts.ruleStands || facts.terminalInTunnel || facts.callRunning || facts.app == AppPresence::Missing)
        return ClientCall::None;
    if (facts.startsSent == 0)
        return facts.ruleJustSet || facts.awayMs >= clientRestartAfterMs ? ClientCall::Start : ClientCall::None;
    // A client that runs ignores START and waits up to 5 s for its next try; a fresh one
    // tries at once. Once per plug-in, and never for one that came in: that would drop it.
    // The moment counts from the start too, which the VPN consent's read may have delayed.
    if (!facts.restarted && !facts.seenInTunnel && !facts.refused)
        return std::min(facts.awayMs, facts.sinceLastStartMs) >= clientRestartAfterRuleMs ? ClientCall::Restart
                                                                                           : ClientCall::None;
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

QStringList clientCommand(ClientForm form, bool start, const QStringList &dnsServers)
{
    QStringList command = form == ClientForm::Activity
            ? QStringList { "am", "start", "-a", start ? startAction : stopAction, "-n",
                            tunnelAppPackage + "/.GnirehtetActivity" }
            : QStringList { "am", "broadcast", "-a", start ? startAction : stopAction, "-n",
                            tunnelAppPackage + "/.GnirehtetControlReceiver" };
    // The device's shell reads this line: only addresses that dnsServersForTerminal() wrote.
    if (start && !dnsServers.isEmpty())
        command << "--esa" << "dnsServers" << dnsServers.join(QLatin1Char(','));
    return command;
}

ClientAnswer clientAnswerFrom(bool endedNormally, const QString &output, const QString &error)
{
    if (!endedNormally)
        return ClientAnswer::Unknown;
    if (says(output, error, QLatin1String("SecurityException")) || says(output, error, QLatin1String("Permission Denial")))
        return ClientAnswer::Refused;
    if (says(output, error, QLatin1String("Error type 3"))
            || (says(output, error, QLatin1String("Activity class")) && says(output, error, QLatin1String("does not exist"))))
        return ClientAnswer::ActivityMissing;
    if (says(output, error, QLatin1String("Broadcast completed")))
        return ClientAnswer::Broadcast;
    if (says(output, error, QLatin1String("Error")) || says(output, error, QLatin1String("Exception")))
        return ClientAnswer::Unknown;
    return output.contains(QLatin1String("Starting: Intent")) ? ClientAnswer::Started : ClientAnswer::Unknown;
}

QStringList dnsServersForTerminal(const QStringList &candidates)
{
    QStringList servers;
    for (const QString &candidate : candidates) {
        const QHostAddress address(candidate.trimmed());
        if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLoopback() || address.isNull()
                || address == QHostAddress::AnyIPv4)
            continue;
        const QString plain = address.toString();
        if (!servers.contains(plain))
            servers << plain;
    }
    return servers;
}
