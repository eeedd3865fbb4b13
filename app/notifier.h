#ifndef NOTIFIER_H
#define NOTIFIER_H

#include "connectioncheck.h"

#include <QString>

#include <optional>

// Whether the tray should speak up: when «Интернет подключен» has been lost for a while,
// or comes back after such a loss, and nobody looks at the window. Fed with the states as
// they are shown and the time (milliseconds on a steady clock); it keeps no clock and no
// timer of its own.
class Notifier
{
public:
    struct Message {
        QString title;  // the state's text
        QString text;   // what to do
    };

    // The window shows this state from now on.
    void stateShown(qint64 now, ConnectionStatus status, const QString &text);
    // What to tell now, if anything. windowShown: the window is on screen (neither hidden
    // nor minimised), so its state is seen without a message.
    std::optional<Message> poll(qint64 now, bool windowShown);
    // When poll() may have something to tell; none: nothing is waiting.
    std::optional<qint64> nextPoll() const { return wake; }

private:
    ConnectionStatus status = SettingUp;
    QString text;
    bool connected = false;
    bool everConnected = false;
    // What the user last learnt, from a message or the window: that the terminal is online.
    bool believedConnected = false;
    qint64 lossSince = 0;
    std::optional<qint64> lastTold;
    std::optional<qint64> wake;
};

// One line of what to do, for a state's message.
QString whatToDo(ConnectionStatus status);

#endif // NOTIFIER_H
