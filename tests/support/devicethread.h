#ifndef DEVICETHREAD_H
#define DEVICETHREAD_H

#include "adbharness.h"
#include "emulateddevice.h"
#include "terminalclient.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <type_traits>

// The emulated device in a thread of its own: the product waits for adb in the
// main thread (QProcess::waitForFinished), and the device must answer meanwhile.
// Its terminal's tunnel client is on, as on a terminal whose internet app runs.
class DeviceThread
{
public:
    DeviceThread()
    {
        context.moveToThread(&thread);
        thread.start();
        call([this] {
            device = new EmulatedDevice;
            terminal = new TerminalClient(device);
            terminal->setEnabled(true);
        });
    }

    ~DeviceThread()
    {
        call([this] { delete device; });
        thread.quit();
        thread.wait();
    }

    // Runs f in the device's thread and returns its result.
    template <typename F>
    auto call(F f) -> decltype(f())
    {
        if constexpr (std::is_void_v<decltype(f())>) {
            QMetaObject::invokeMethod(&context, f, Qt::BlockingQueuedConnection);
        } else {
            decltype(f()) result {};
            QMetaObject::invokeMethod(&context, [&] { result = f(); }, Qt::BlockingQueuedConnection);
            return result;
        }
    }

    EmulatedDevice *device = nullptr;
    TerminalClient *terminal = nullptr;  // owned by the device

private:
    QThread thread;
    QObject context;
};

// Connects adb to the device in its thread, as plugging a USB device in would;
// returns what went wrong, or an empty string.
inline QString connectDevice(const RealAdb &adb, DeviceThread &device)
{
    const QString serial = device.call([&] { return device.device->serial(); });
    // An offline entry would answer "already connected" and stay offline.
    adb.run({ "disconnect", serial });
    const RealAdb::Result connected = adb.run({ "connect", serial });
    if (!connected.out.contains("connected to"))
        return "adb connect: " + QString::fromUtf8(connected.out + connected.err);
    if (!waitUntil([&] { return device.call([&] { return device.device->isHostConnected(); }); }, 20000))
        return "adb did not connect to the device";
    return QString();
}

#endif // DEVICETHREAD_H
