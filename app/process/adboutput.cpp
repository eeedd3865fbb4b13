#include "adboutput.h"

#include <QRegularExpression>

AdbError adbErrorFromText(const QString &standardError)
{
    // adb's wording, unchanged for years; anything else is left to the exit code alone.
    static const struct {
        const char *text;
        AdbError error;
    } knownErrors[] = {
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

QStringList readyDevices(const QString &devicesOutput)
{
    QStringList serials;
    // "SERIAL<TAB>STATE" lines; the heading and daemon messages have no tab.
    for (const QString &line : devicesOutput.split(QLatin1Char('\n'))) {
        const QStringList fields = line.trimmed().split(QLatin1Char('\t'));
        if (fields.size() == 2 && fields.at(1) == QLatin1String("device") && !fields.at(0).isEmpty())
            serials << fields.at(0);
    }
    return serials;
}
