/*
 * Reduces a connection status to one of three looks, then builds that look's icon from pictures in
 * the Qt resources, keeping no state between calls.
 */
#include "ui/traylook.h"

TrayLook trayLook(ConnectionStatus status)
{
    switch (status) {
    case Connected:
        return TrayLook::Connected;
    case SettingUp:
        return TrayLook::InProgress;
    default:
        // Every state that keeps the terminal off, those to come included.
        return TrayLook::Trouble;
    }
}

QIcon trayLookIcon(TrayLook look)
{
    const char *name = look == TrayLook::Connected ? "tray-connected"
                     : look == TrayLook::InProgress ? "tray-busy" : "tray-trouble";
    QIcon icon;
    // Connected gives ":/images/tray-connected.png" and its "@2x" twin; the names are joined at
    // run time, so the compiler won't notice a renamed picture.
    icon.addFile(QStringLiteral(":/images/%1.png").arg(QLatin1String(name)));
    icon.addFile(QStringLiteral(":/images/%1@2x.png").arg(QLatin1String(name)));
    return icon;
}
