#ifndef SCALEDPICTURE_H
#define SCALEDPICTURE_H

#include <QPixmap>
#include <QString>

// The picture at path for a display of the given device pixel ratio: above 1 it is drawn
// from the picture's "@2x" twin where there is one, resized smoothly to exactly the
// device pixels it covers, so it is sharp and takes the 1x picture's room in the layout.
QPixmap scaledPicture(const QString &path, qreal devicePixelRatio);

#endif // SCALEDPICTURE_H
