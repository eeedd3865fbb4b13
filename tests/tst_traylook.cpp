// The tray icon's look by state, and pictures that tell the looks apart.

#include "ui/traylook.h"

#include <QImage>
#include <QPixmap>
#include <QtTest>

Q_DECLARE_METATYPE(ConnectionStatus)
Q_DECLARE_METATYPE(TrayLook)

class TestTrayLook : public QObject
{
    Q_OBJECT

private slots:
    void lookByState_data();
    void lookByState();
    void looksDiffer_data();
    void looksDiffer();
};

void TestTrayLook::lookByState_data()
{
    QTest::addColumn<ConnectionStatus>("status");
    QTest::addColumn<TrayLook>("look");

    QTest::newRow("SettingUp") << SettingUp << TrayLook::InProgress;
    QTest::newRow("DeviceNotFound") << DeviceNotFound << TrayLook::Trouble;
    QTest::newRow("Connected") << Connected << TrayLook::Connected;
    QTest::newRow("DebuggingNotAllowed") << DebuggingNotAllowed << TrayLook::Trouble;
    QTest::newRow("SeveralDevices") << SeveralDevices << TrayLook::Trouble;
    QTest::newRow("RelayPortTaken") << RelayPortTaken << TrayLook::Trouble;
    QTest::newRow("RelayCannotStart") << RelayCannotStart << TrayLook::Trouble;
    QTest::newRow("AdbCannotStart") << AdbCannotStart << TrayLook::Trouble;
    QTest::newRow("ServedElsewhere") << ServedElsewhere << TrayLook::Trouble;
    QTest::newRow("AdbPortTaken") << AdbPortTaken << TrayLook::Trouble;
    QTest::newRow("AdbServerFight") << AdbServerFight << TrayLook::Trouble;
    QTest::newRow("TerminalNotConnected") << TerminalNotConnected << TrayLook::Trouble;
    QTest::newRow("TerminalAppMissing") << TerminalAppMissing << TrayLook::Trouble;
    QTest::newRow("PcOffline") << PcOffline << TrayLook::Trouble;
    QTest::newRow("TerminalStartRefused") << TerminalStartRefused << TrayLook::Trouble;
    // A state added later is trouble until said otherwise.
    QTest::newRow("unknown") << ConnectionStatus(99) << TrayLook::Trouble;
}

void TestTrayLook::lookByState()
{
    QFETCH(ConnectionStatus, status);
    QFETCH(TrayLook, look);
    QCOMPARE(trayLook(status), look);
}

void TestTrayLook::looksDiffer_data()
{
    QTest::addColumn<int>("size");

    // The tray's small icon at 100 % and 200 % display scale.
    QTest::newRow("16") << 16;
    QTest::newRow("32") << 32;
}

// Each look drawn from its own picture, at full size (the 32-pixel one from the @2x twin),
// and no two alike.
void TestTrayLook::looksDiffer()
{
    QFETCH(int, size);

    const struct {
        TrayLook look;
        const char *file;
    } looks[] = { { TrayLook::Connected, "tray-connected" }, { TrayLook::InProgress, "tray-busy" },
                  { TrayLook::Trouble, "tray-trouble" } };
    QList<QImage> drawn;
    for (const auto &look : looks) {
        const QImage image = trayLookIcon(look.look).pixmap(size, size).toImage()
                                     .convertToFormat(QImage::Format_ARGB32_Premultiplied);
        const QString file = QStringLiteral(":/images/%1%2.png").arg(look.file, size == 32 ? "@2x" : "");
        QCOMPARE(image.size(), QSize(size, size));
        QImage picture(file);
        // Qt marks a picture read from an @2x file as drawn for twice the density.
        picture.setDevicePixelRatio(1);
        QCOMPARE(image, picture.convertToFormat(QImage::Format_ARGB32_Premultiplied));
        drawn << image;
    }
    QVERIFY(drawn.at(0) != drawn.at(1));
    QVERIFY(drawn.at(0) != drawn.at(2));
    QVERIFY(drawn.at(1) != drawn.at(2));
}

QTEST_MAIN(TestTrayLook)
#include "tst_traylook.moc"
