/*
 * Turns repeated reports into single log lines by comparing each with the last one kept, and feeds
 * the notifier that picks tray messages. New states, window changes and the timer all lead to
 * notify(), which polls the notifier and sets the timer again. Times are milliseconds of one
 * clock, started in the constructor.
 */
#include "ui/announcer.h"
#include "system/eventlog.h"

#include <QTimer>

#include <algorithm>
#include <utility>

Announcer::Announcer(EventLog *eventLog, std::function<bool()> windowSeen, QObject *parent)
    : QObject(parent)
    , eventLog(eventLog)
    , windowSeen(std::move(windowSeen))
    , notifyTimer(new QTimer(this))
{
    clock.start();
    notifyTimer->setSingleShot(true);
    connect(notifyTimer, &QTimer::timeout, this, &Announcer::notify);
}

void Announcer::log(const QString &event)
{
    if (eventLog)
        eventLog->write(event);
}

void Announcer::stateShown(ConnectionStatus status, const QString &logged, const QString &shown)
{
    // The text with its cause is compared, not the status: the same status with another cause is
    // news.
    if (logged == loggedState)
        return;
    loggedState = logged;
    log(QStringLiteral("Состояние: ") + logged);
    notifier.stateShown(clock.elapsed(), status, shown.simplified());
    notify();
}

void Announcer::claimTried(bool held)
{
    // A lost claim is not logged, but taking it again is.
    if (held && !claimHeld)
        log(QStringLiteral("Обслуживание терминала взято"));
    claimHeld = held;
}

void Announcer::terminalSeen(bool inTunnel)
{
    if (inTunnel == terminalInTunnel)
        return;
    terminalInTunnel = inTunnel;
    log(inTunnel ? QStringLiteral("Терминал вошёл в туннель") : QStringLiteral("Терминал вышел из туннеля"));
}

void Announcer::trackerStarted()
{
    log(trackerStarts++ == 0 ? QStringLiteral("Слежение за устройствами (adb track-devices) запущено")
                             : QStringLiteral("Слежение за устройствами перезапущено"));
}

void Announcer::leaving()
{
    if (claimHeld)
        log(QStringLiteral("Обслуживание терминала оставлено"));
    claimHeld = false;
}

void Announcer::windowChanged()
{
    notify();
}

void Announcer::notify()
{
    const qint64 now = clock.elapsed();
    if (const auto told = notifier.poll(now, windowSeen())) {
        emit message(told->title, told->text);
        log(QStringLiteral("Уведомление: ") + told->title);
    }
    // A time already past, say 500 when now is 620, gives 0 instead of a negative interval.
    if (const auto at = notifier.nextPoll())
        notifyTimer->start(int(std::max<qint64>(0, *at - now)));
    else
        notifyTimer->stop();
}
