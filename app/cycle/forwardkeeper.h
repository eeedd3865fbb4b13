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

    // For a check that found the tunnel up: sets again the first forward of ours whose
    // port nobody listens on and that is not left alone; the next check sees to the next one.
    void putBackMissing();

private:
    ProcessHelper &processHelper;
    ForwardRetry retry;
    QElapsedTimer clock;
};

#endif // FORWARDKEEPER_H
