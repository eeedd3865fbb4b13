// Pictures for high-DPI displays: the size they take in the layout, the device pixels
// they fill and where those pixels come from.

#include "ui/scaledpicture.h"

#include <QtTest>

#include <QImage>
#include <QPixmap>

#include <cmath>

namespace {

// Sum of the squared differences between neighbouring pixels: a blur spreads an edge's
// step over more pixels in smaller steps, so this sum falls.
qint64 edgeEnergy(const QImage &picture)
{
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    qint64 sum = 0;
    for (int y = 0; y + 1 < image.height(); ++y) {
        for (int x = 0; x + 1 < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            for (const QRgb q : { image.pixel(x + 1, y), image.pixel(x, y + 1) }) {
                for (const int d : { qRed(p) - qRed(q), qGreen(p) - qGreen(q), qBlue(p) - qBlue(q),
                                     qAlpha(p) - qAlpha(q) })
                    sum += d * d;
            }
        }
    }
    return sum;
}

QImage premultiplied(const QImage &image)
{
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

} // namespace

class TestScaledPicture : public QObject
{
    Q_OBJECT

private slots:
    void sizes_data();
    void sizes();
    void pixelsFromTheRightFile_data();
    void pixelsFromTheRightFile();
    void sharperThanTheEnlargedPicture_data();
    void sharperThanTheEnlargedPicture();
    void missingPicture_data();
    void missingPicture();
};

void TestScaledPicture::sizes_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<QSize>("deviceSize");

    const QString state = ":/images/connect.png";
    const QString help = ":/images/help.png";
    QTest::newRow("state 100 %") << state << 1.0 << QSize(203, 204);
    QTest::newRow("state 125 %") << state << 1.25 << QSize(254, 255);
    QTest::newRow("state 150 %") << state << 1.5 << QSize(305, 306);
    QTest::newRow("state 175 %") << state << 1.75 << QSize(355, 357);
    QTest::newRow("state 200 %") << state << 2.0 << QSize(406, 408);
    QTest::newRow("state 300 %") << state << 3.0 << QSize(609, 612);
    QTest::newRow("help 100 %") << help << 1.0 << QSize(16, 16);
    QTest::newRow("help 125 %") << help << 1.25 << QSize(20, 20);
    QTest::newRow("help 150 %") << help << 1.5 << QSize(24, 24);
    QTest::newRow("help 200 %") << help << 2.0 << QSize(32, 32);
    // No twin: the 1x picture is resized.
    QTest::newRow("logo 150 %") << ":/images/logo.png" << 1.5 << QSize(192, 192);
    // Ratios below 1 come from no Qt scaling; the picture is left as it is.
    QTest::newRow("state below 1") << state << 0.5 << QSize(203, 204);
}

void TestScaledPicture::sizes()
{
    QFETCH(QString, path);
    QFETCH(qreal, ratio);
    QFETCH(QSize, deviceSize);

    const QSize logicalSize = QImage(path).size();
    const QPixmap picture = scaledPicture(path, ratio);
    QCOMPARE(picture.size(), deviceSize);
    const qreal expectedRatio = qMax(ratio, 1.0);
    QCOMPARE(picture.devicePixelRatio(), expectedRatio);
    // The label lays the picture out in this size: the 1x picture's, give or take rounding.
    const QSizeF laidOut = QSizeF(picture.size()) / picture.devicePixelRatio();
    QVERIFY2(std::abs(laidOut.width() - logicalSize.width()) < 0.5
                 && std::abs(laidOut.height() - logicalSize.height()) < 0.5,
             qPrintable(QStringLiteral("%1x%2").arg(laidOut.width()).arg(laidOut.height())));
    // Asked again, as the window does at every check: the same picture.
    QCOMPARE(scaledPicture(path, ratio).toImage(), picture.toImage());
}

void TestScaledPicture::pixelsFromTheRightFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<QString>("file");

    for (const char *name : { "help", "connect", "error", "success" }) {
        const QString base = QStringLiteral(":/images/") + name;
        QTest::addRow("%s 100 %%", name) << base + ".png" << 1.0 << base + ".png";
        QTest::addRow("%s 200 %%", name) << base + ".png" << 2.0 << base + "@2x.png";
    }
}

void TestScaledPicture::pixelsFromTheRightFile()
{
    QFETCH(QString, path);
    QFETCH(qreal, ratio);
    QFETCH(QString, file);

    const QImage expected(file);
    QVERIFY(!expected.isNull());
    QCOMPARE(premultiplied(scaledPicture(path, ratio).toImage()), premultiplied(expected));
}

void TestScaledPicture::sharperThanTheEnlargedPicture_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<qreal>("ratio");

    for (const char *name : { "help", "connect" }) {
        const QString path = QStringLiteral(":/images/%1.png").arg(name);
        QTest::addRow("%s 125 %%", name) << path << 1.25;
        QTest::addRow("%s 150 %%", name) << path << 1.5;
    }
}

// Between 1x and 2x the picture is made from the twin, not by enlarging the 1x picture.
void TestScaledPicture::sharperThanTheEnlargedPicture()
{
    QFETCH(QString, path);
    QFETCH(qreal, ratio);

    const QImage shown = scaledPicture(path, ratio).toImage();
    const QImage enlarged = QImage(path).scaled(shown.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const qint64 sharp = edgeEnergy(shown);
    const qint64 blurred = edgeEnergy(enlarged);
    QVERIFY2(sharp > blurred * 6 / 5, qPrintable(QStringLiteral("%1 against %2").arg(sharp).arg(blurred)));
}

void TestScaledPicture::missingPicture_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<qreal>("ratio");

    QTest::newRow("missing at 100 %") << ":/images/none.png" << 1.0;
    QTest::newRow("missing at 150 %") << ":/images/none.png" << 1.5;
    QTest::newRow("not a picture at 200 %") << SOURCE_DIR "/CMakeLists.txt" << 2.0;
    QTest::newRow("empty path at 200 %") << QString() << 2.0;
}

void TestScaledPicture::missingPicture()
{
    QFETCH(QString, path);
    QFETCH(qreal, ratio);

    QVERIFY(scaledPicture(path, ratio).isNull());
}

QTEST_MAIN(TestScaledPicture)

#include "tst_scaledpicture.moc"
