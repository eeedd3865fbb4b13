#ifndef ADBOUTPUT_H
#define ADBOUTPUT_H

#include <QString>
#include <QStringList>

// Why an adb command failed, as adb's standard error says it.
enum class AdbError {
    Unknown,
    NoDevice,
    DeviceOffline,
    Unauthorized,
    StillAuthorizing,
    SeveralDevices,
    SerialNotFound
};

AdbError adbErrorFromText(const QString &standardError);

// The serials that "adb devices" lists as ready ("device"), in its order.
QStringList readyDevices(const QString &devicesOutput);

#endif // ADBOUTPUT_H
