#ifndef FIRSTPAINTPROBE_H
#define FIRSTPAINTPROBE_H

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <functional>

// Prints "TAG <monotonic clock>" at the watched widget's first paint once ready() holds,
// then ends the program unless told to go on. The clock is shared by all processes, so
// the parent can subtract its own start time.
class FirstPaintProbe : public QObject
{
public:
    explicit FirstPaintProbe(const char *tag = "painted", std::function<bool()> ready = [] { return true; },
                             bool quitWhenPainted = true)
        : tag(tag), ready(std::move(ready)), quitWhenPainted(quitWhenPainted)
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !painted && ready()) {
            painted = true;
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            std::printf("%s %lld\n", tag, static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
            std::fflush(stdout);
            if (quitWhenPainted)
                QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    const char *tag;
    std::function<bool()> ready;
    bool quitWhenPainted;
    bool painted = false;
};

#endif // FIRSTPAINTPROBE_H
