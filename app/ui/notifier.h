#ifndef NOTIFIER_H
#define NOTIFIER_H

#include "cycle/connectioncheck.h"

#include <QString>

#include <optional>

// Whether the tray should speak up: when «Интернет подключен» has been lost for a while,
// or comes back after such a loss, and nobody looks at the window. A state in progress
// («Настройка устройства...») is no loss until it has outlasted the wait behind it, and a
// trouble that follows a message of one is news. Fed with the states as they are shown and
// the time (milliseconds on a steady clock); it keeps no clock and no timer of its own.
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
    // nor minimised), so its state is seen without a message. Asked at each state shown,
    // when nextPoll() comes, and whenever the window is shown, hidden or minimised.
    std::optional<Message> poll(qint64 now, bool windowShown);
    // When poll() may have something to tell; none: nothing is waiting.
    std::optional<qint64> nextPoll() const { return wake; }

private:
    enum class Standing { Online, Pending, Down };
    static Standing standingOf(ConnectionStatus status);

    ConnectionStatus status = SettingUp;
    QString text;
    bool everConnected = false;
    // What the user last learnt, from a message or the window.
    Standing believed = Standing::Down;
    qint64 lossSince = 0;
    qint64 shownSince = 0;
    std::optional<qint64> lastTold;
    std::optional<qint64> wake;
};

// One line of what to do, for a state's message.
QString whatToDo(ConnectionStatus status);

#endif // NOTIFIER_H
