#include "cycle/clientstarter.h"

#include "process/processhelper.h"

#include <utility>

ClientStarter::ClientStarter(ProcessHelper &processHelper, QObject *parent)
    : QObject(parent)
    , processHelper(processHelper)
{
    connect(&processHelper, &ProcessHelper::clientCallFinished, this, &ClientStarter::callFinished);
}

void ClientStarter::deviceGone()
{
    ++plugIn;
    startsSent = 0;
    lastStart.invalidate();
    app = AppPresence::Unknown;
    packageAsked = false;
}

void ClientStarter::checked(bool ruleStands, bool ruleJustSet, bool inTunnel, qint64 awayMs)
{
    const ClientCall call = decideClientCall({ ruleStands, ruleJustSet, inTunnel, awayMs, startsSent,
                                               lastStart.isValid() ? lastStart.elapsed() : 0, app, packageAsked,
                                               running != ClientCall::None });
    if (call == ClientCall::Start && processHelper.startTunnelClient()) {
        ++startsSent;
        lastStart.start();
    } else if (call == ClientCall::AskPackage && processHelper.askTunnelPackage()) {
        // Once, whatever comes of it: a shell that hangs is not asked at every check.
        packageAsked = true;
    } else {
        return;
    }
    running = call;
    runningPlugIn = plugIn;
}

void ClientStarter::callFinished(int exitCode, QProcess::ExitStatus exitStatus, const QString &output,
                                 const QString &error)
{
    const ClientCall call = std::exchange(running, ClientCall::None);
    const bool normal = exitStatus == QProcess::NormalExit;
    if (call == ClientCall::Start) {
        const QString answer = (output.trimmed().isEmpty() ? error : output).trimmed().section(QLatin1Char('\n'), 0, 0);
        emit event(normal ? QStringLiteral("Запуск клиента туннеля на терминале: код %1, %2").arg(exitCode).arg(answer)
                          : QStringLiteral("Запуск клиента туннеля на терминале: adb не ответил и остановлен"));
        return;
    }
    // An answer about a terminal that has gone since tells nothing of the one there now.
    if (call != ClientCall::AskPackage || runningPlugIn != plugIn)
        return;
    app = appPresenceFrom(normal, output, error);
    if (app == AppPresence::Missing)
        emit event(QStringLiteral("На терминале нет приложения %1 (pm path)").arg(tunnelAppPackage));
}
