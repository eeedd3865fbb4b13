#ifndef ADBOUTPUT_H
#define ADBOUTPUT_H

#include <QString>
#include <QStringList>
#include <QtGlobal>

// adb's server port: ANDROID_ADB_SERVER_PORT, or adb's own default.
quint16 adbServerPort();

// Why an adb command failed, as adb's standard error says it.
enum class AdbError {
    Unknown,
    NoDevice,
    DeviceOffline,
    Unauthorized,
    StillAuthorizing,
    SeveralDevices,
    SerialNotFound,
    // Another program's adb, of another version, holds the server port: each client
    // kills the other's server.
    OtherServerVersion,
    // Something that is not an adb server holds the server port.
    ServerPortHeld
};

AdbError adbErrorFromText(const QString &standardError);

// The serials that "adb devices" lists as ready ("device"), in its order.
QStringList readyDevices(const QString &devicesOutput);
// Whether "adb devices" lists a device that waits for its user to allow debugging.
bool awaitsAuthorization(const QString &devicesOutput);

// Takes the whole reports of "adb track-devices" off the front of buffer (each a 4-digit hex
// length, then that many bytes of "SERIAL\tSTATE" lines) and gives each one's serials, in
// any state, oldest first. Windows' adb writes each "\n" as "\r\n", which the length does
// not count.
QList<QStringList> takeTrackedSerials(QByteArray *buffer);

// Whether "adb reverse --list" shows the relay's rule: the device's abstract socket
// "gnirehtet" led to the PC's port 31416.
bool listsRelayRule(const QString &reverseList);
// Our rule as "adb reverse --list" prints it.
inline const QString relayRuleListed = QStringLiteral("(reverse) localabstract:gnirehtet tcp:31416\n");

#endif // ADBOUTPUT_H
