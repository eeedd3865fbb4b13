// The longest time the GUI thread stood still, as a 10-ms ticker's longest gap: over a
// connected minute against the emulated device, and over a start beside another program's
// adb server (version 40, portholder's adb mode in front of a real server) on adb's port,
// from the supervisor's start until connected and a few seconds on; and, as the floor, over
// 10 s of an event loop with nothing to do. Prints "floor_stall_ms N", "connected_stall_ms N"
// and "otheradb_stall_ms N".
//
//   stall PORTHOLDER REAL_ADB [SECONDS]      (60)
#include "devicethread.h"
#include "otheradb.h"
#include "stallprobe.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

const QString connectedText = QStringLiteral("Интернет подключен");

// The window and the supervisor as main.cpp wires them; the supervisor starts from the event
// loop, so that its start counts.
struct Running {
    MainWindow window;
    Supervisor supervisor;
    Running()
    {
        window.watch(&supervisor);
        QTimer::singleShot(0, &supervisor, [this] { supervisor.start(); });
    }
    bool connected() const { return window.findChild<QLabel *>("text_label")->text() == connectedText; }
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: stall PORTHOLDER REAL_ADB [SECONDS]\n");
        return 2;
    }
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 60;
    // The floor: this machine's event loop with nothing to do, as loaded as it is now.
    {
        StallProbe probe;
        waitUntil([] { return false; }, 10000);
        std::printf("floor_stall_ms %lld\n", probe.longestMs());
    }
    QTemporaryDir temp;
    RealAdb adb(quint16(qEnvironmentVariableIntValue("ANDROID_ADB_SERVER_PORT")));
    DeviceThread device;
    if (!device.call([&] { return device.device->plugIn(); })) {
        std::fprintf(stderr, "the emulated device cannot listen\n");
        return 1;
    }

    {
        // Our own server; the device is connected once the program has started it.
        auto running = std::make_unique<Running>();
        if (!waitUntil([&] { return adb.isServing(); }, 30000)) {
            std::fprintf(stderr, "no adb server\n");
            return 1;
        }
        const QString fault = connectDevice(adb, device);
        if (!fault.isEmpty() || !waitUntil([&] { return running->connected(); }, 60000)) {
            std::fprintf(stderr, "not connected: %s\n", qPrintable(fault));
            return 1;
        }
        StallProbe probe;
        waitUntil([] { return false; }, seconds * 1000);
        std::printf("connected_stall_ms %lld\n", probe.longestMs());
        running.reset();
    }
    const QString serial = device.call([&] { return device.device->serial(); });
    adb.run({ "disconnect", serial });
    adb.killServer();

    // Another program's server holds the port, with the terminal attached behind it.
    RealAdb behind(freeLoopbackPort());
    behind.setHome(temp.filePath("home"));
    OtherAdb other(QString::fromLocal8Bit(argv[1]), temp.filePath("PhoneSuite"));
    if (const QString fault = connectDevice(behind, device); !fault.isEmpty()
            || !other.start(40, adb.serverPort(), behind.serverPort(), QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "the other adb did not start: %s\n", qPrintable(fault));
        behind.killServer();
        return 1;
    }
    int result = 0;
    {
        // The window is built first: the probe watches the supervisor's start and what follows.
        Running running;
        StallProbe probe;
        if (waitUntil([&] { return running.connected(); }, 60000)) {
            waitUntil([] { return false; }, 5000);
            std::printf("otheradb_stall_ms %lld\nkills %d\n", probe.longestMs(), other.kills());
        } else {
            std::fprintf(stderr, "not connected beside the other adb\n");
            result = 1;
        }
    }
    other.stop();
    behind.killServer();
    return result;
}
