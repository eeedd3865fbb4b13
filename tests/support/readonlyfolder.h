#ifndef READONLYFOLDER_H
#define READONLYFOLDER_H

#include <QFile>
#include <QProcess>
#include <QString>

// A folder that not even root may write to: its mode, and where the file system allows it
// the immutable attribute. False when the folder stays writable all the same.
inline bool makeReadOnly(const QString &folder)
{
    const auto writable = [&folder] {
        QFile probe(folder + "/probe");
        const bool opened = probe.open(QIODevice::WriteOnly);
        if (opened)
            probe.remove();
        return opened;
    };
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    if (!writable())
        return true;
    return QProcess::execute("chattr", { "+i", folder }) == 0 && !writable();
}

inline void makeWritable(const QString &folder)
{
    QProcess::execute("chattr", { "-i", folder });
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

#endif // READONLYFOLDER_H
