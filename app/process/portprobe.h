#ifndef PORTPROBE_H
#define PORTPROBE_H

#include <QObject>
#include <QTcpSocket>
#include <QTimer>

// Tells, without blocking, whether a program accepts connections on a loopback port.
class PortProbe : public QObject
{
    Q_OBJECT

public:
    explicit PortProbe(quint16 port, QObject *parent = nullptr);

    // Starts a probe; finished() follows through the event loop. A probe still
    // going is given up for the new one.
    void probe();

signals:
    void finished(bool listening);

private:
    void conclude(bool listening);

    quint16 port;
    bool probing = false;
    QTcpSocket socket;
    QTimer bound;
};

#endif // PORTPROBE_H
