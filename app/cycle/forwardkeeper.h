#ifndef FORWARDKEEPER_H
#define FORWARDKEEPER_H

#include "cycle/forwardretry.h"

#include <QElapsedTimer>
#include <QObject>

class ProcessHelper;

// Sets our forwards of the PC's ports 54345-54347 to the terminal again when another
// tool takes them away ("adb forward --remove", "--remove-all"): the shop's software on
// the PC reaches the terminal's services through them. adb's server listens on each
// port it forwards, so the system's table of listeners tells at no cost which are gone;
// a port that some other program holds is left alone, and one whose forward fails is
// left for a minute while the others are put back.
class ForwardKeeper : public QObject
{
    Q_OBJECT

public:
    explicit ForwardKeeper(ProcessHelper &processHelper, QObject *parent = nullptr);

    // Sets again, one after another beside the checks, each forward of ours whose port
    // nobody listens on and that is not left alone; each once a round. A round under way
    // goes on.
    void putBackMissing();
    // Sets all our forwards, one after another beside the checks, for the device that is
    // plugged in now: a forward left from before would lead to a device that has gone. A
    // round under way takes them on.
    void setAll();

private:
    void putBackNext();

    ProcessHelper &processHelper;
    ForwardRetry retry;
    QElapsedTimer clock;
    QList<quint16> tried;  // in this round
    bool running = false;
    bool all = false;      // this round sets every port, listened on or not
};

#endif // FORWARDKEEPER_H
