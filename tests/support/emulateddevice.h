#ifndef EMULATEDDEVICE_H
#define EMULATEDDEVICE_H

#include <QByteArray>
#include <QHash>
#include <QIODevice>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>

class QTcpServer;
class QTcpSocket;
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

// An Android device as adb's host server sees it over TCP ("adb connect
// 127.0.0.1:PORT"). It speaks adb's transport protocol without authentication and
// offers what Тернил.Интернет uses: the reverse service (forward, norebind,
// list-forward, killforward, killforward-all), "tcp:PORT" streams from the host
// answered by an echo, and connections from the device through a reverse rule.
// Single-threaded: everything runs in the event loop of the thread it lives in.
//
// How adb 29.0.6 treats it (see tst_emulateddevice): when the device is unplugged
// the server lists it as "offline" and commands for it fail ("error: device
// offline"); the server drops its forwards of that device, and the device (as
// adbd does) its reverse rules. The server retries about a second after the drop,
// then every 10 s, and forgets the device after about a minute. "adb connect" for
// an offline entry only answers "already connected"; "adb disconnect" first makes
// it connect at once. A new server knows no TCP device until "adb connect".
class EmulatedDevice : public QObject
{
    Q_OBJECT

public:
    explicit EmulatedDevice(QObject *parent = nullptr);
    ~EmulatedDevice() override;

    // Listens on 127.0.0.1:port (0 picks a free one, replugging reuses the last).
    bool plugIn(quint16 port = 0);
    // Drops the host's connection and stops listening, as pulling the cable does.
    void unplug();
    bool isPluggedIn() const;
    quint16 port() const { return listenPort; }
    // The name adb gives the device after "adb connect".
    QString serial() const;
    // True once the host's CNXN was answered on the current connection.
    bool isHostConnected() const { return online; }

    // Reverse rules in adbd's order: (device-side local, host-side remote).
    QList<QPair<QString, QString>> reverseRules() const { return rules; }
    QString reverseRemote(const QString &local) const;
    // What "reverse:killforward-all" does, done from the device's side.
    void removeAllReverseRules() { rules.clear(); }

    // Everything the echo behind the device's tcp:PORT received, over all streams.
    QByteArray receivedOn(quint16 port) const { return received.value(port); }
    void clearReceived() { received.clear(); }

    // Connects to the device-side socket `local` (e.g. "localabstract:gnirehtet")
    // as an app on the device would: adbd turns that into an OPEN of the rule's
    // remote on the host. Returns nullptr when not connected or no rule exists.
    // The device owns the connection; deleting it earlier is fine.
    ReverseConnection *openReverse(const QString &local);

signals:
    void hostConnected();
    void hostDisconnected();

private:
    struct Message
    {
        quint32 command = 0;
        quint32 arg0 = 0;
        quint32 arg1 = 0;
        QByteArray data;
    };

    // One stream, keyed by the device's local id.
    struct Stream
    {
        enum Kind { Service, Echo, Reverse };
        Kind kind = Service;
        quint32 remoteId = 0;   // the host's id; 0 while a device-opened stream waits
        quint16 echoPort = 0;
        QPointer<ReverseConnection> connection;
        QByteArray outgoing;    // not yet sent: one WRTE is in flight at a time
        bool awaitingOkay = false;
        bool closeWhenFlushed = false;
    };

    void acceptConnection();
    void readTransport();
    void dropTransport();
    bool takeMessage(Message *message);
    void handleMessage(const Message &message);
    void handleConnect(const Message &message);
    void handleOpen(const Message &message);
    void handleOkay(const Message &message);
    void handleWrite(const Message &message);
    void handleClose(const Message &message);
    QByteArray runReverseService(const QString &request);
    void send(quint32 command, quint32 arg0, quint32 arg1, const QByteArray &data = QByteArray());
    void queue(quint32 localId, const QByteArray &data);
    void flush(quint32 localId);
    void closeStreams();

    // For ReverseConnection.
    friend class ReverseConnection;
    void writeFromDevice(quint32 localId, const QByteArray &data);
    void closeFromDevice(quint32 localId);

    QTcpServer *server = nullptr;
    QTcpSocket *transport = nullptr;
    quint16 listenPort = 0;
    QByteArray inbox;
    bool online = false;
    quint32 hostMaxData = 0;
    quint32 nextLocalId = 1;
    QHash<quint32, Stream> streams;
    QList<QPair<QString, QString>> rules;
    QMap<quint16, QByteArray> received;
};

#endif // EMULATEDDEVICE_H
