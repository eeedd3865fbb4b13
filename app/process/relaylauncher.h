#ifndef RELAYLAUNCHER_H
#define RELAYLAUNCHER_H

#include <QElapsedTimer>
#include <QObject>

#include <functional>

class ProcessHelper;

// What became of our relay in the latest setup pass.
enum class RelayState { Unknown, Starting, Listening, PortTaken, CannotStart };

// Sees to it that our relay runs and listens on its port before the rule leads there:
// starts it when the port is free, then waits for it to listen. The system's table of
// listeners tells at once whether the port is free and whether our relay's own process
// holds it, so a stranger that binds first is never taken for ours; a relay left running
// by an earlier copy (our own file in the tools' folder) is ended and replaced.
class RelayLauncher : public QObject
{
    Q_OBJECT

public:
    RelayLauncher(ProcessHelper &processHelper, QObject *parent = nullptr);

    // Given how the relay stood after the previous attempt; done gets the outcome within
    // a few seconds, at once when our relay runs and was seen listening before.
    void launch(RelayState previous, std::function<void(RelayState)> done);

    // The program that held the port at the latest look, for the window; empty when none.
    QString portHolder() const { return holder; }
    // The same program with its whole path and process, for the log.
    QString portHolderDetails() const { return holderDetails; }

    // Whether the terminal's tunnel client is connected to our running relay. Asked of the
    // system's connection table: no connection is made to find out.
    bool hasClient();

private:
    void probe();

    ProcessHelper &processHelper;
    friend class TestMainWindow;  // draws the named state with a long name

    QString holder;
    QString holderDetails;
    struct {
        qint64 relay = 0;
        QList<QByteArray> sockets;
        bool client = false;
        QElapsedTimer age;
    } clientLook;  // the latest look at the connection table
    RelayState state = RelayState::Unknown;
    QElapsedTimer wait;
    std::function<void(RelayState)> launched;  // while a launch goes on
};

#endif // RELAYLAUNCHER_H
