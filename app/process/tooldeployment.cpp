#include "process/tooldeployment.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

QString deployedToolPath(const QString &fileName)
{
    // Qt gives an empty path for a temporary directory that does not exist.
    const QString location = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    return location.isEmpty() ? QString() : location + QLatin1Char('/') + fileName;
}

void deployTools()
{
    for (const char *name : { "adb.exe", "gnirehtet.exe", "AdbWinApi.dll", "AdbWinUsbApi.dll" }) {
        const QString destination = deployedToolPath(QLatin1String(name));
        if (destination.isEmpty())
            return;
        copyResourceFile(QStringLiteral(":/resource/") + QLatin1String(name), destination);
    }
}

void copyResourceFile(const QString &source, const QString &destination)
{
    QByteArray data;
    QFile sourceFile(source);
    if (sourceFile.open(QIODevice::ReadOnly)) {
        data = sourceFile.readAll();
        sourceFile.close();
    }
    // Nothing to write: keep whatever tool is there rather than leave an empty file.
    if (data.isEmpty())
        return;

    // A link in a shared temporary directory may have been planted to redirect the write.
    if (QFileInfo(destination).isSymLink())
        return;

    const QFileDevice::Permissions toolMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                            | QFileDevice::ExeOwner;
    // An identical copy is kept: rewriting it would cost a disk sync at every start.
    QFile existing(destination);
    if (existing.size() == data.size() && existing.open(QIODevice::ReadOnly) && existing.readAll() == data) {
        existing.close();
        existing.setPermissions(toolMode);
        return;
    }

    // The copy replaces the destination only once every byte is on disk.
    QSaveFile destinationFile(destination);
    if (!destinationFile.open(QIODevice::WriteOnly))
        return;
    // A short write (full disk, file size limit) must not commit a truncated tool.
    if (destinationFile.write(data) != data.size()) {
        destinationFile.cancelWriting();
        return;
    }
    destinationFile.setPermissions(toolMode);
    destinationFile.commit();
}
