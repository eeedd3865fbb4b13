// Reaction time against the emulated device: from plug-in to «Интернет подключен» and
// from unplug to «Устройство не найдено», with the real adb, the stand-in relay and the
// poll timer at its real 1000 ms. Also the time of one "adb reverse --list" run.
#include "adbharness.h"
#include "devicethread.h"
#include "mainwindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>

namespace {

QString shownText(const MainWindow &window)
{
    return window.findChild<QLabel *>("text_label")->text();
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const int plugs = argc > 1 ? std::atoi(argv[argc - 1]) : 10;

    QTemporaryDir temp;
    qputenv("TMPDIR", QFile::encodeName(temp.path()));
    RealAdb adb(freeLoopbackPort());
    qputenv("ANDROID_ADB_SERVER_PORT", QByteArray::number(adb.serverPort()));

    DeviceThread device;
    if (!device.call([&] { return device.device->plugIn(); }) || !connectDevice(adb, device).isEmpty()) {
        std::fprintf(stderr, "the emulated device did not come up\n");
        return 1;
    }

    int result = 0;
    {
        MainWindow window;
        window.show();
        if (!waitUntil([&] { return shownText(window) == "Интернет подключен"; }, 20000)) {
            std::fprintf(stderr, "not connected at start\n");
            result = 1;
        }
        QElapsedTimer clock;
        for (int i = 0; i < plugs && result == 0; ++i) {
            // Random phase against the poll timer, as a real cable would have.
            waitUntil([] { return false; }, QRandomGenerator::global()->bounded(1000));
            clock.start();
            device.call([&] { device.device->unplug(); });
            if (!waitUntil([&] { return shownText(window) == "Устройство не найдено"; }, 20000))
                result = 1;
            std::printf("unplug_ms %lld\n", clock.elapsed());

            waitUntil([] { return false; }, QRandomGenerator::global()->bounded(1000));
            device.call([&] { device.device->plugIn(); });
            if (!connectDevice(adb, device).isEmpty())
                result = 1;
            // The device is now what a freshly plugged USB device is to adb.
            clock.start();
            if (!waitUntil([&] { return shownText(window) == "Интернет подключен"; }, 20000))
                result = 1;
            std::printf("plug_ms %lld\n", clock.elapsed());
            std::fflush(stdout);
        }
        for (int i = 0; i < 10; ++i) {
            clock.start();
            adb.run({ "reverse", "--list" });
            std::printf("check_ms %lld\n", clock.elapsed());
        }
    }
    adb.killServer();
    return result;
}
