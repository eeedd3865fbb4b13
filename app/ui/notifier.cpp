#include "ui/notifier.h"

#include <algorithm>

namespace {

// A cable that only flaps says nothing.
const qint64 lossToldAfter = 3000;
// Messages that follow each other closely are noise; the latest state waits its turn.
const qint64 messageGap = 30000;
// «Настройка устройства...» turns into «Терминал не подключился к интернету» at the first
// check after the terminal's wait: a message before then would tell the wrong thing.
const qint64 pendingToldAfter = terminalWaitMs + 2000;

} // namespace

Notifier::Standing Notifier::standingOf(ConnectionStatus status)
{
    switch (status) {
    case Connected:
        return Standing::Online;
    case SettingUp:
        return Standing::Pending;
    default:
        return Standing::Down;
    }
}

void Notifier::stateShown(qint64 now, ConnectionStatus shown, const QString &shownText)
{
    // What comes before the first connection is start-up, not a loss.
    if (shown == Connected && !everConnected) {
        everConnected = true;
        believed = Standing::Online;
    }
    if (status == Connected && shown != Connected)
        lossSince = now;
    if (shown != status)
        shownSince = now;
    status = shown;
    text = shownText;
}

std::optional<Notifier::Message> Notifier::poll(qint64 now, bool windowShown)
{
    wake.reset();
    if (!everConnected)
        return std::nullopt;
    const Standing current = standingOf(status);
    if (windowShown) {
        believed = current;
        return std::nullopt;
    }
    if (current == believed)
        return std::nullopt;
    qint64 due = now;
    switch (current) {
    case Standing::Online:
        break;
    case Standing::Pending:
        // After a trouble already told, setting up is no news: its outcome will be.
        if (believed != Standing::Online)
            return std::nullopt;
        due = std::max(lossSince + lossToldAfter, shownSince + pendingToldAfter);
        break;
    case Standing::Down:
        // After a message of setting up, the trouble it came to is news at once.
        due = believed == Standing::Online ? lossSince + lossToldAfter : shownSince;
        break;
    }
    if (lastTold)
        due = std::max(due, *lastTold + messageGap);
    if (now < due) {
        wake = due;
        return std::nullopt;
    }
    believed = current;
    lastTold = now;
    return Message { text, whatToDo(status) };
}

QString whatToDo(ConnectionStatus status)
{
    switch (status) {
    case Connected:
        return QStringLiteral("Терминал снова в интернете.");
    case SettingUp:
        return QStringLiteral("Подождите: программа настраивает терминал.");
    case DeviceNotFound:
        return QStringLiteral("Проверьте кабель USB между терминалом и компьютером.");
    case DebuggingNotAllowed:
        return QStringLiteral("Разрешите отладку в окне на экране терминала.");
    case SeveralDevices:
        return QStringLiteral("Отключите от компьютера другие устройства Android.");
    case RelayPortTaken:
    case AdbPortTaken:
        return QStringLiteral("Закройте программу, занявшую порт, или перезагрузите компьютер.");
    case RelayCannotStart:
        return QStringLiteral("Разрешите gnirehtet.exe в антивирусе.");
    case AdbCannotStart:
        return QStringLiteral("Разрешите adb.exe в антивирусе или перезапустите программу.");
    case ServedElsewhere:
        return QStringLiteral("Терминал обслуживает программа другого пользователя этого компьютера.");
    case AdbServerFight:
        return QStringLiteral("Закройте программу, которая запускает свой adb.");
    case ClaimTakenByStranger:
        return QStringLiteral("Закройте чужую программу (она названа в журнале) или перезагрузите компьютер.");
    case ClaimUnavailable:
        return QStringLiteral("Перезапустите программу; если не поможет, перезагрузите компьютер.");
    case TerminalNotConnected:
        // The program has started the terminal's app already: the first start of a VPN asks
        // its user on the terminal's screen.
        return QStringLiteral("Разрешите подключение на экране терминала; если запроса нет, перезапустите на нём интернет.");
    case TerminalAppMissing:
        return QStringLiteral("Установите на терминал программу для интернета, затем отключите и снова подключите кабель.");
    case TerminalStartRefused:
        return QStringLiteral("В настройках разработчика на терминале включите «Отладка по USB (настройки безопасности)».");
    case TerminalConsentNeeded:
        return QStringLiteral("На экране терминала нажмите «ОК» в запросе на подключение VPN.");
    case TerminalOtherVpn:
        return QStringLiteral("На терминале в настройках VPN отключите постоянную VPN другой программы.");
    case TerminalOtherVpnLockdown:
        return QStringLiteral("На терминале отключите постоянную VPN другой программы и блокировку соединений без VPN.");
    case PcOffline:
        return QStringLiteral("Проверьте интернет компьютера: роутер, кабель, оплату у провайдера.");
    }
    return QStringLiteral("Откройте окно программы: там сказано, что делать.");
}
