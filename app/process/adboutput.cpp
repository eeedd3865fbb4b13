#include "process/adboutput.h"

#include <QRegularExpression>

quint16 adbServerPort()
{
    bool ok = false;
    const uint port = qEnvironmentVariable("ANDROID_ADB_SERVER_PORT").toUInt(&ok);
    return ok && port > 0 && port <= 65535 ? quint16(port) : quint16(5037);
}

AdbError adbErrorFromText(const QString &standardError)
{
    // adb's wording, unchanged for years; anything else is left to the exit code alone.
    static const struct {
        const char *text;
        AdbError error;
    } knownErrors[] = {
        // Ahead of the rest: the client goes on to start its own server and speak of devices.
        { "doesn't match this client", AdbError::OtherServerVersion },
        // An adb server always answers a request with its status.
        { "protocol fault (couldn't read status", AdbError::ServerPortHeld },
        { "write failure during connection", AdbError::ServerPortHeld },
        { "no devices/emulators found", AdbError::NoDevice },
        { "device offline", AdbError::DeviceOffline },
        { "device unauthorized", AdbError::Unauthorized },
        { "device still authorizing", AdbError::StillAuthorizing },
        { "more than one device/emulator", AdbError::SeveralDevices },
    };
    for (const auto &known : knownErrors) {
        if (standardError.contains(QLatin1String(known.text)))
            return known.error;
    }
    static const QRegularExpression serialNotFound(QStringLiteral("device '[^']*' not found"));
    if (serialNotFound.match(standardError).hasMatch())
        return AdbError::SerialNotFound;
    return AdbError::Unknown;
}

namespace {

// The serials of "adb devices" entries in one of the given states, in its order.
QStringList devicesIn(const QString &devicesOutput, std::initializer_list<const char *> states)
{
    QStringList serials;
    // "SERIAL<TAB>STATE" lines; the heading and daemon messages have no tab.
    for (const QString &line : devicesOutput.split(QLatin1Char('\n'))) {
        const QStringList fields = line.trimmed().split(QLatin1Char('\t'));
        if (fields.size() != 2 || fields.at(0).isEmpty())
            continue;
        for (const char *state : states) {
            if (fields.at(1) == QLatin1String(state))
                serials << fields.at(0);
        }
    }
    return serials;
}

} // namespace

QStringList readyDevices(const QString &devicesOutput)
{
    return devicesIn(devicesOutput, { "device" });
}

bool awaitsAuthorization(const QString &devicesOutput)
{
    return !devicesIn(devicesOutput, { "unauthorized", "authorizing" }).isEmpty();
}

QList<QStringList> takeTrackedSerials(QByteArray *buffer)
{
    buffer->replace("\r\n", "\n");
    QList<QStringList> reports;
    while (buffer->size() >= 4) {
        bool ok = false;
        const int length = buffer->left(4).toInt(&ok, 16);
        // Out of step: what came is no report, and what follows cannot be framed.
        if (!ok || length < 0) {
            buffer->clear();
            break;
        }
        // A CR that ends what came may be the first half of a CR LF that Windows' text mode
        // made of a LF: it is framed once its LF has come.
        if (buffer->size() - (buffer->endsWith('\r') ? 1 : 0) < 4 + length)
            break;
        QStringList serials;
        for (const QByteArray &line : buffer->mid(4, length).split('\n')) {
            const QByteArray serial = line.left(line.indexOf('\t')).trimmed();
            if (!serial.isEmpty() && line.contains('\t'))
                serials.append(QString::fromUtf8(serial));
        }
        reports.append(serials);
        buffer->remove(0, 4 + length);
    }
    return reports;
}

bool listsRelayRule(const QString &reverseList)
{
    // adb prints one rule a line: "TRANSPORT LOCAL REMOTE", where the transport is
    // "(reverse)" or the device's USB function name.
    for (const QString &line : reverseList.split(QLatin1Char('\n'))) {
        const QStringList fields = line.simplified().split(QLatin1Char(' '));
        if (fields.size() == 3 && fields.at(1) == QLatin1String("localabstract:gnirehtet")
                && fields.at(2) == QLatin1String("tcp:31416"))
            return true;
    }
    return false;
}
