#ifndef ANNOUNCER_H
#define ANNOUNCER_H

#include "cycle/connectioncheck.h"
#include "ui/notifier.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <functional>

class EventLog;
class QTimer;

// What the program tells of its life: every event to the log for support, and a lasting
// loss of «Интернет подключен» and its return to the tray while nobody looks at the
// window. Each thing is told once: a state the checks find again, a claim still held or a
// terminal still in the tunnel is no news.
class Announcer : public QObject
{
    Q_OBJECT

public:
    // eventLog: where the events go; none writes nothing. windowSeen: whether the window is
    // on screen now (neither hidden nor minimised).
    Announcer(EventLog *eventLog, std::function<bool()> windowSeen, QObject *parent = nullptr);

    void log(const QString &event);
    // The window shows this state; logged: its text with its cause, shown: as on screen.
    void stateShown(ConnectionStatus status, const QString &logged, const QString &shown);
    // Each check's try for the machine's claim on the terminal.
    void claimTried(bool held);
    // Whether the terminal's tunnel client is connected, as each list finds it.
    void terminalSeen(bool inTunnel);
    // adb's device tracker was started (again).
    void trackerStarted();
    // The program ends: a claim it held is given up.
    void leaving();
    // The window was shown, hidden or minimised: what it showed has been seen, or is no
    // longer.
    void windowChanged();

signals:
    // The tray should show this message.
    void message(const QString &title, const QString &text);

private:
    void notify();

    EventLog *eventLog;
    std::function<bool()> windowSeen;
    Notifier notifier;
    QElapsedTimer clock;
    QTimer *notifyTimer;
    QString loggedState;
    bool claimHeld = false;
    bool terminalInTunnel = false;
    int trackerStarts = 0;
};

#endif // ANNOUNCER_H
