// The product's resource bundle: resources/resources.qrc and a tool bundle made the
// way the executable makes its own, checked against the files they were built from; and
// the built program itself, which carries the stand-in relay only where the build asked.

#include "testsupport.h"

#include <QtTest>

#include <QDir>
#include <QImage>
#include <QImageReader>
#include <QResource>

namespace {

QString sourceImage(const QString &name)
{
    return QStringLiteral(SOURCE_DIR "/resources/images/") + name;
}

} // namespace

class TestBundle : public QObject
{
    Q_OBJECT

private slots:
    void entries_data();
    void entries();
    void listing();
    void images_data();
    void images();
    void iconSizes();
    void iconTransparency();
    void standinMark_data();
    void standinMark();
};

void TestBundle::entries_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("source");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("compression");

    const int raw = QResource::NoCompression;
    // The icon is only ever read whole, so it is the one entry worth compressing.
    QTest::newRow("logo.ico") << ":/images/logo.ico" << sourceImage("logo.ico") << qint64(116926)
                              << int(QResource::ZlibCompression);
    for (const char *name : { "logo.png", "help.png", "help@2x.png", "connect.png", "connect@2x.png", "error.png",
                              "error@2x.png", "success.png", "success@2x.png", "tray-connected.png",
                              "tray-connected@2x.png", "tray-busy.png", "tray-busy@2x.png", "tray-trouble.png",
                              "tray-trouble@2x.png" }) {
        const QString source = sourceImage(name);
        QTest::newRow(name) << QStringLiteral(":/images/") + name << source
                            << QFileInfo(source).size() << raw;
    }
    // Tools are copied out at every start; stored raw they need no unpacking.
    QTest::newRow("adb.exe") << ":/resource/adb.exe" << QStringLiteral(BUNDLED_ADB)
                             << QFileInfo(BUNDLED_ADB).size() << raw;
    QTest::newRow("gnirehtet.exe") << ":/resource/gnirehtet.exe" << QStringLiteral(BUNDLED_RELAY)
                                   << QFileInfo(BUNDLED_RELAY).size() << raw;
}

void TestBundle::entries()
{
    QFETCH(QString, path);
    QFETCH(QString, source);
    QFETCH(qint64, size);
    QFETCH(int, compression);

    QVERIFY2(QFile::exists(source), qPrintable(source));
    QVERIFY2(QFile::exists(path), qPrintable(path));
    QCOMPARE(QFileInfo(path).size(), size);

    QFile entry(path);
    QVERIFY(entry.open(QIODevice::ReadOnly));
    const QByteArray data = entry.readAll();
    QCOMPARE(qint64(data.size()), size);
    QVERIFY2(data == readFile(source), "the bundled bytes differ from the source file");

    const QResource resource(path);
    QVERIFY(resource.isValid());
    QCOMPARE(int(resource.compressionAlgorithm()), compression);
}

void TestBundle::listing()
{
    // No other pictures, and on Linux no Windows libraries beside the tools.
    QCOMPARE(QDir(":/images").entryList(QDir::AllEntries, QDir::Name),
             QStringList({ "connect.png", "connect@2x.png", "error.png", "error@2x.png", "help.png",
                           "help@2x.png", "logo.ico", "logo.png", "success.png", "success@2x.png", "tray-busy.png",
                           "tray-busy@2x.png", "tray-connected.png", "tray-connected@2x.png", "tray-trouble.png",
                           "tray-trouble@2x.png" }));
    QCOMPARE(QDir(":/resource").entryList(QDir::AllEntries, QDir::Name),
             QStringList({ "adb.exe", "gnirehtet.exe" }));
    QVERIFY(!QFile::exists(":/resource/AdbWinApi.dll"));
    QVERIFY(!QFile::exists(":/resource/AdbWinUsbApi.dll"));
}

void TestBundle::images_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QSize>("size");

    QTest::newRow("logo.png") << ":/images/logo.png" << QByteArray("png") << QSize(128, 128);
    QTest::newRow("help.png") << ":/images/help.png" << QByteArray("png") << QSize(16, 16);
    QTest::newRow("connect.png") << ":/images/connect.png" << QByteArray("png") << QSize(203, 204);
    QTest::newRow("error.png") << ":/images/error.png" << QByteArray("png") << QSize(203, 204);
    QTest::newRow("success.png") << ":/images/success.png" << QByteArray("png") << QSize(203, 204);
    // Twice the pixels, or Qt would show a shrunk or blown-up twin at 200 %.
    QTest::newRow("help@2x.png") << ":/images/help@2x.png" << QByteArray("png") << QSize(32, 32);
    QTest::newRow("connect@2x.png") << ":/images/connect@2x.png" << QByteArray("png") << QSize(406, 408);
    QTest::newRow("error@2x.png") << ":/images/error@2x.png" << QByteArray("png") << QSize(406, 408);
    QTest::newRow("success@2x.png") << ":/images/success@2x.png" << QByteArray("png") << QSize(406, 408);
    // The tray's small icon at 100 % and 200 %.
    for (const char *look : { "tray-connected", "tray-busy", "tray-trouble" }) {
        QTest::newRow(look) << QStringLiteral(":/images/%1.png").arg(look) << QByteArray("png") << QSize(16, 16);
        QTest::newRow(QByteArray(look) + "@2x") << QStringLiteral(":/images/%1@2x.png").arg(look) << QByteArray("png")
                                                << QSize(32, 32);
    }
    // The first image of the icon; iconSizes reads the others.
    QTest::newRow("logo.ico") << ":/images/logo.ico" << QByteArray("ico") << QSize(16, 16);
}

void TestBundle::images()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, format);
    QFETCH(QSize, size);

    QImageReader reader(path);
    // Guessing from the content, not the name, catches a file saved in the wrong format.
    reader.setDecideFormatFromContent(true);
    QCOMPARE(reader.format(), format);
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.size(), size);
}

// Windows takes the icon size it needs from the program file; one it lacks is scaled from
// another, blurred at 125 % to 200 %.
void TestBundle::iconSizes()
{
    QImageReader reader(":/images/logo.ico", "ico");
    QList<QSize> sizes;
    for (int i = 0; i < reader.imageCount(); ++i) {
        QVERIFY(reader.jumpToImage(i));
        sizes << reader.read().size();
    }
    QCOMPARE(sizes, QList<QSize>({ QSize(16, 16), QSize(20, 20), QSize(24, 24), QSize(32, 32), QSize(40, 40),
                                   QSize(48, 48), QSize(64, 64), QSize(128, 128), QSize(256, 256) }));
    // The 128 image is the window's logo itself.
    QImageReader logo(":/images/logo.ico", "ico");
    QVERIFY(logo.jumpToImage(7));
    QCOMPARE(logo.read().convertToFormat(QImage::Format_ARGB32_Premultiplied),
             QImage(":/images/logo.png").convertToFormat(QImage::Format_ARGB32_Premultiplied));
}

void TestBundle::iconTransparency()
{
    // Windows draws the icon on any background, so its surround must be see-through.
    QImageReader reader(":/images/logo.ico", "ico");
    QCOMPARE(reader.imageCount(), 9);
    for (int i = 0; i < reader.imageCount(); ++i) {
        QVERIFY(reader.jumpToImage(i));
        const QImage icon = reader.read();
        QVERIFY(icon.hasAlphaChannel());
        int seeThrough = 0;
        for (int y = 0; y < icon.height(); ++y) {
            for (int x = 0; x < icon.width(); ++x)
                seeThrough += qAlpha(icon.pixel(x, y)) < 255;
        }
        QVERIFY2(seeThrough > 0, qPrintable(QStringLiteral("every pixel of the %1 px icon is opaque").arg(icon.width())));
    }
}

// The stand-in relay routes no traffic, and a program that carries it tells a terminal
// «Интернет подключен» while no packet gets through: the program bundles it only where the
// build asks for it by name, and the stand-in's mark says whether it did.
void TestBundle::standinMark_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("marked");

    // Else the check below would pass for any program.
    QTest::newRow("the stand-in relay") << QStringLiteral(STANDIN_RELAY_PATH) << true;
    QTest::newRow("the built program") << QStringLiteral(TERNIL_EXECUTABLE) << bool(STANDIN_RELAY_ASKED);
}

void TestBundle::standinMark()
{
    QFETCH(QString, file);
    QFETCH(bool, marked);

    const QByteArray data = readFile(file);
    QVERIFY2(!data.isEmpty(), qPrintable(file));
    QCOMPARE(data.contains("TERNIL-STAND-IN"), marked);
}

QTEST_GUILESS_MAIN(TestBundle)

#include "tst_bundle.moc"
