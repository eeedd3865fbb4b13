#include "notifier.h"

#include <algorithm>

namespace {

// A cable that only flaps says nothing.
const qint64 lossToldAfter = 3000;
// Messages that follow each other closely are noise; the latest state waits its turn.
const qint64 messageGap = 30000;

} // namespace

void Notifier::stateShown(qint64 now, ConnectionStatus shown, const QString &shownText)
{
    const bool nowConnected = shown == Connected;
    // What comes before the first connection is start-up, not a loss.
    if (nowConnected && !everConnected) {
        everConnected = true;
        believedConnected = true;
    }
    if (connected && !nowConnected)
        lossSince = now;
    connected = nowConnected;
    status = shown;
    text = shownText;
}

std::optional<Notifier::Message> Notifier::poll(qint64 now, bool windowShown)
{
    wake.reset();
    if (windowShown) {
        believedConnected = connected;
        return std::nullopt;
    }
    if (connected == believedConnected)
        return std::nullopt;
    qint64 due = connected ? now : lossSince + lossToldAfter;
    if (lastTold)
        due = std::max(due, *lastTold + messageGap);
    if (now < due) {
        wake = due;
        return std::nullopt;
    }
    believedConnected = connected;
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
    case TerminalNotConnected:
        // The program has started the terminal's app already: the first start of a VPN asks
        // its user on the terminal's screen.
        return QStringLiteral("Разрешите подключение на экране терминала; если запроса нет, перезапустите на нём интернет.");
    case TerminalAppMissing:
        return QStringLiteral("Установите на терминал программу для интернета, затем отключите и снова подключите кабель.");
    }
    return QStringLiteral("Откройте окно программы: там сказано, что делать.");
}
