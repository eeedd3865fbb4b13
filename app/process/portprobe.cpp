#include "portprobe.h"

#include <QHostAddress>

namespace {

// A loopback connection is answered at once on Linux; Windows takes about a second
// to give up on a port nobody listens on.
const int probeTimeout = 3000;

} // namespace

PortProbe::PortProbe(quint16 port, QObject *parent)
    : QObject(parent)
    , port(port)
{
    bound.setSingleShot(true);
    bound.setInterval(probeTimeout);
    connect(&socket, &QTcpSocket::connected, this, [this] { conclude(true); });
    connect(&socket, &QTcpSocket::errorOccurred, this, [this] { conclude(false); });
    connect(&bound, &QTimer::timeout, this, [this] { conclude(false); });
}

void PortProbe::probe()
{
    probing = false;
    socket.abort();
    probing = true;
    bound.start();
    socket.connectToHost(QHostAddress::LocalHost, port);
}

void PortProbe::conclude(bool listening)
{
    if (!probing)
        return;
    probing = false;
    bound.stop();
    socket.abort();
    emit finished(listening);
}
