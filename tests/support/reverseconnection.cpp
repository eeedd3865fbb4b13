/*
 * Presents one device-side stream, known by its localId, as a QIODevice. Writes go straight to the
 * EmulatedDevice, which in turn hands over the host's bytes and the state changes through
 * receive(), markConnected() and markClosed().
 */
#include "reverseconnection.h"
#include "emulateddevice.h"

#include <algorithm>

ReverseConnection::ReverseConnection(EmulatedDevice *device, quint32 localId)
    : QIODevice(device)
    , device(device)
    , localId(localId)
{
    QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

ReverseConnection::~ReverseConnection()
{
    if (connectionState != Closed && device)
        device->closeFromDevice(localId);
}

qint64 ReverseConnection::bytesAvailable() const
{
    return incoming.size() + QIODevice::bytesAvailable();
}

void ReverseConnection::close()
{
    // QIODevice::close() is not called, so that what the host sent stays readable.
    if (connectionState == Closed)
        return;
    // Set before the device is told, so that a repeated close() or the destructor does not close
    // the stream a second time.
    connectionState = Closed;
    if (device)
        device->closeFromDevice(localId);
}

qint64 ReverseConnection::readData(char *data, qint64 maxSize)
{
    // 0 means nothing has come yet, -1 that nothing more will; bytes received before the close are
    // handed out first.
    if (incoming.isEmpty())
        return connectionState == Closed ? -1 : 0;
    const int n = int(std::min<qint64>(maxSize, incoming.size()));
    std::copy(incoming.constBegin(), incoming.constBegin() + n, data);
    incoming.remove(0, n);
    return n;
}

qint64 ReverseConnection::writeData(const char *data, qint64 size)
{
    if (connectionState == Closed || !device)
        return -1;
    device->writeFromDevice(localId, QByteArray(data, int(size)));
    return size;
}

void ReverseConnection::receive(const QByteArray &data)
{
    incoming += data;
    emit readyRead();
}

void ReverseConnection::markConnected()
{
    connectionState = Connected;
    emit connected();
}

void ReverseConnection::markClosed()
{
    connectionState = Closed;
    emit readChannelFinished();
    emit disconnected();
}
