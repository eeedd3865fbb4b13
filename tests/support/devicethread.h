#ifndef DEVICETHREAD_H
#define DEVICETHREAD_H

#include "emulateddevice.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <type_traits>

// The emulated device in a thread of its own: the product waits for adb in the
// main thread (QProcess::waitForFinished), and the device must answer meanwhile.
class DeviceThread
{
public:
    DeviceThread()
    {
        context.moveToThread(&thread);
        thread.start();
        call([this] { device = new EmulatedDevice; });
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

private:
    QThread thread;
    QObject context;
};

#endif // DEVICETHREAD_H
