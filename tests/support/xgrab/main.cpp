// Screenshots for the display-scale check (tests/xdpi.sh), on the X server in $DISPLAY:
//     xgrab grab WINDOW_ID OUTPUT.png       a window's own pixels, in device pixels
//     xgrab compare REFERENCE.png SHOT.png  SHOT shrunk to REFERENCE's size, then compared
// compare prints the mean difference per channel and the share of pixels that differ by
// more than a quarter of the range from every reference pixel around them: a text cut off,
// wrapped anew or missing, a picture moved, shows there; the same window drawn at another
// scale differs only along edges.

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstdlib>

namespace {

int grab(const char *window, const char *output)
{
    bool ok = false;
    const WId id = QByteArray(window).toULongLong(&ok, 0);
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!ok || !screen) {
        std::fprintf(stderr, "xgrab: no window %s or no screen\n", window);
        return 2;
    }
    const QPixmap shot = screen->grabWindow(id);
    if (shot.isNull() || !shot.save(QString::fromLocal8Bit(output), "PNG")) {
        std::fprintf(stderr, "xgrab: cannot grab window %s into %s\n", window, output);
        return 1;
    }
    std::printf("%dx%d\n", shot.width(), shot.height());
    return 0;
}

int compare(const char *referencePath, const char *shotPath)
{
    const QImage reference = QImage(QString::fromLocal8Bit(referencePath)).convertToFormat(QImage::Format_RGB32);
    QImage shot = QImage(QString::fromLocal8Bit(shotPath)).convertToFormat(QImage::Format_RGB32);
    if (reference.isNull() || shot.isNull()) {
        std::fprintf(stderr, "xgrab: cannot read %s or %s\n", referencePath, shotPath);
        return 2;
    }
    shot = shot.scaled(reference.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // A pixel differs when nothing within one pixel of it in the reference comes close: the
    // half-pixel offsets of 150 % shift edges, not what the window shows.
    const auto channelDifference = [](QRgb a, QRgb b) {
        return qMax(std::abs(qRed(a) - qRed(b)), qMax(std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))));
    };
    qint64 sum = 0;
    qint64 differing = 0;
    for (int y = 0; y < reference.height(); ++y) {
        for (int x = 0; x < reference.width(); ++x) {
            const QRgb a = reference.pixel(x, y);
            const QRgb b = shot.pixel(x, y);
            sum += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
            int nearest = 255;
            for (int ny = qMax(0, y - 1); ny <= qMin(reference.height() - 1, y + 1); ++ny) {
                for (int nx = qMax(0, x - 1); nx <= qMin(reference.width() - 1, x + 1); ++nx)
                    nearest = qMin(nearest, channelDifference(reference.pixel(nx, ny), b));
            }
            differing += nearest > 64;
        }
    }
    const qint64 pixels = qint64(reference.width()) * reference.height();
    std::printf("%.2f %.3f\n", double(sum) / (3.0 * pixels), 100.0 * double(differing) / double(pixels));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    if (argc == 4 && qstrcmp(argv[1], "grab") == 0)
        return grab(argv[2], argv[3]);
    if (argc == 4 && qstrcmp(argv[1], "compare") == 0)
        return compare(argv[2], argv[3]);
    std::fprintf(stderr, "usage: xgrab grab WINDOW_ID OUTPUT.png | xgrab compare REFERENCE.png SHOT.png\n");
    return 2;
}
