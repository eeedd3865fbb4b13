#ifndef TRAYLOOK_H
#define TRAYLOOK_H

#include "cycle/connectioncheck.h"

#include <QIcon>

// A glance at the tray tells whether the terminal is online: three looks, told apart by
// the badge's mark (tick, dots, exclamation mark) and not by its colour alone.
enum class TrayLook { Connected, InProgress, Trouble };

TrayLook trayLook(ConnectionStatus status);
// The look's picture at 100 % and, from its @2x twin, at 200 %.
QIcon trayLookIcon(TrayLook look);

#endif // TRAYLOOK_H
