#include "process/filetrust.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Root's, or the user's own: nobody else can replace it.
bool ownedSafely(const struct stat &info)
{
    return info.st_uid == ::geteuid() || info.st_uid == 0;
}

// Every folder from the file's own up to the root: a folder that others may write lets
// them rename what lies on the path below it, unless its sticky bit keeps each entry to its
// owner (the user's or root's, as each entry on the path must be).
QString whyFoldersMayChange(const QString &file)
{
    QDir folder = QFileInfo(file).absoluteDir();
    for (;;) {
        struct stat info;
        if (::stat(QFile::encodeName(folder.absolutePath()).constData(), &info) != 0 || !ownedSafely(info)
                || ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0))
            return QStringLiteral("папку могут изменить другие пользователи (%1)").arg(folder.absolutePath());
        if (folder.isRoot())
            return QString();
        folder.setPath(QFileInfo(folder.absolutePath()).absolutePath());
    }
}

} // namespace

QString whyOthersMayChange(const QString &program)
{
    struct stat info;
    if (::stat(QFile::encodeName(program).constData(), &info) != 0)
        return QStringLiteral("файла нет");
    if (!ownedSafely(info))
        return QStringLiteral("файл другого пользователя");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("файл могут изменить другие пользователи");
    // The path as given, and where its links lead.
    const QString given = whyFoldersMayChange(program);
    if (!given.isEmpty())
        return given;
    const QString real = QFileInfo(program).canonicalFilePath();
    return real.isEmpty() || real == QFileInfo(program).absoluteFilePath() ? QString() : whyFoldersMayChange(real);
}
