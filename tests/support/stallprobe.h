#ifndef STALLPROBE_H
#define STALLPROBE_H

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

// How long this thread's event loop stood still at most: a ticker's longest gap.
class StallProbe
{
public:
    explicit StallProbe(int tickMs = 10)
    {
        QObject::connect(&ticker, &QTimer::timeout, [this] { longest = std::max(longest, sinceTick.restart()); });
        sinceTick.start();
        ticker.start(tickMs);
    }

    qint64 longestMs() const { return longest; }

private:
    QTimer ticker;
    QElapsedTimer sinceTick;
    qint64 longest = 0;
};

#endif // STALLPROBE_H
