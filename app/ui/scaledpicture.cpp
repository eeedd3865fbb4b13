#include "ui/scaledpicture.h"

#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPixmapCache>

QPixmap scaledPicture(const QString &path, qreal devicePixelRatio)
{
    if (devicePixelRatio <= 1.0)
        return QPixmap(path);

    // The window asks for its picture at every check: resize once per picture and ratio.
    const QString key = QStringLiteral("scaledPicture:%1@%2").arg(path).arg(devicePixelRatio);
    QPixmap pixmap;
    if (QPixmapCache::find(key, &pixmap))
        return pixmap;

    const QSize logicalSize = QImageReader(path).size();
    if (!logicalSize.isValid())
        return QPixmap();
    const QFileInfo file(path);
    const QString twin = file.path() + QLatin1Char('/') + file.completeBaseName() + QStringLiteral("@2x.")
                       + file.suffix();
    QImage image(QFileInfo::exists(twin) ? twin : path);
    if (image.isNull())
        return QPixmap();
    // Painting a picture of other proportions at 125 % or 150 % would sample it pixel by
    // pixel; resized here, each device pixel gets a smooth average.
    const QSize deviceSize = logicalSize * devicePixelRatio;
    if (image.size() != deviceSize)
        image = image.scaled(deviceSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    image.setDevicePixelRatio(devicePixelRatio);
    pixmap = QPixmap::fromImage(image);
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}
