#ifndef REVERSECONNECTION_H
#define REVERSECONNECTION_H

#include <QByteArray>
#include <QIODevice>
#include <QPointer>

class EmulatedDevice;

// The device end of a connection that the device opened through a reverse rule
// (what an app on the phone gets when it connects to localabstract:gnirehtet).
// Bytes written go to the host once it accepted the connection; bytes from the
// host are read as from any QIODevice.
class ReverseConnection : public QIODevice
{
    Q_OBJECT

public:
    enum State { Connecting, Connected, Closed };

    ~ReverseConnection() override;

    State state() const { return connectionState; }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    // Sends what is still queued, then ends the stream; the object stays readable.
    void close() override;

signals:
    void connected();
    // The host refused the connection or closed it, or the device was unplugged.
    void disconnected();

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    friend class EmulatedDevice;
    ReverseConnection(EmulatedDevice *device, quint32 localId);
    void receive(const QByteArray &data);
    void markConnected();
    void markClosed();

    QPointer<EmulatedDevice> device;
    quint32 localId;
    State connectionState = Connecting;
    QByteArray incoming;
};

#endif // REVERSECONNECTION_H
