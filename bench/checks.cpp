// Runs the program's check cycle back to back: the poll timer's interval is set to 0, so
// every check is exactly what a poll runs, only without the pause; the figures are taken
// with no check under way. Prints its own CPU
// time, its children's CPU time, and resident memory, descriptors and children before and
// after. With BENCH_LOG_FOLDER set the window writes its log there, as the program does.
// With BENCH_CONNECTED set the checks run against the emulated device with its terminal in
// the tunnel, each a connected check. With BENCH_NETWORKMANAGER naming the stand-in
// NetworkManager, the window reads the PC's internet from it ("full") on a private bus.
#include "devicethread.h"
#include "system/eventlog.h"
#include "product.h"
#include "privatesystembus.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace {

long long nanoseconds(const timeval &time)
{
    return time.tv_sec * 1000000000LL + time.tv_usec * 1000LL;
}

long long cpuNanoseconds(int who, bool system = false)
{
    rusage usage;
    getrusage(who, &usage);
    return system ? nanoseconds(usage.ru_stime) : nanoseconds(usage.ru_utime) + nanoseconds(usage.ru_stime);
}

long long residentKib()
{
    QFile status("/proc/self/status");
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

int openDescriptors()
{
    return QDir("/proc/self/fd").entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot).size();
}

int childProcesses()
{
    const QByteArray self = QByteArray::number(getpid());
    int count = 0;
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat("/proc/" + pid + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // Fields after the command name, which may hold spaces: state, ppid, ...
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        count += fields.size() > 1 && fields.at(1) == self;
    }
    return count;
}

void report(const char *when)
{
    std::printf("%s rss_kib %lld fds %d children %d\n", when, residentKib(), openDescriptors(), childProcesses());
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication a(argc, argv);
    const int checks = argc > 1 ? std::atoi(argv[argc - 1]) : 200;

    std::unique_ptr<EventLog> log;
    if (qEnvironmentVariableIsSet("BENCH_LOG_FOLDER"))
        log = std::make_unique<EventLog>(qEnvironmentVariable("BENCH_LOG_FOLDER"));
    // Before the window: Qt keeps the program's first system bus.
    std::unique_ptr<PrivateSystemBus> bus;
    if (qEnvironmentVariableIsSet("BENCH_NETWORKMANAGER")) {
        bus = std::make_unique<PrivateSystemBus>(qEnvironmentVariable("BENCH_NETWORKMANAGER"));
        if (!bus->startNetworkManager(4)) {
            std::fprintf(stderr, "no stand-in NetworkManager: %s\n", qPrintable(bus->failure()));
            return 1;
        }
    }
    std::unique_ptr<DeviceThread> device;
    std::unique_ptr<RealAdb> adb;
    if (qEnvironmentVariableIsSet("BENCH_CONNECTED")) {
        device = std::make_unique<DeviceThread>();
        adb = std::make_unique<RealAdb>(quint16(qEnvironmentVariableIntValue("ANDROID_ADB_SERVER_PORT")));
        if (!device->call([&] { return device->device->plugIn(); })) {
            std::fprintf(stderr, "the emulated device cannot listen\n");
            return 1;
        }
    }
    Product w(log.get());
    w.setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint);
    w.show();
    if (device) {
        const QString fault = connectDevice(*adb, *device);
        const QLabel *status = w.findChild<QLabel *>("text_label");
        QElapsedTimer waited;
        waited.start();
        while (fault.isEmpty() && status->text() != QStringLiteral("Интернет подключен") && waited.elapsed() < 60000)
            a.processEvents(QEventLoop::AllEvents, 50);
        if (!fault.isEmpty() || status->text() != QStringLiteral("Интернет подключен")) {
            std::fprintf(stderr, "not connected: %s\n", qPrintable(fault.isEmpty() ? status->text() : fault));
            return 1;
        }
    }

    QTimer *poll = nullptr;
    for (QTimer *timer : w.supervisor.findChildren<QTimer *>()) {
        if (timer->isSingleShot() && timer->interval() == 1000)
            poll = timer;
    }
    if (!poll) {
        std::fprintf(stderr, "poll timer not found\n");
        return 1;
    }
    // Let start-up settle before the first figures.
    QTimer settle;
    settle.setSingleShot(true);
    settle.start(500);
    while (settle.isActive())
        a.processEvents(QEventLoop::WaitForMoreEvents);
    report("start");

    poll->setInterval(0);
    int done = 0;
    const long long selfBefore = cpuNanoseconds(RUSAGE_SELF);
    const long long selfSystemBefore = cpuNanoseconds(RUSAGE_SELF, true);
    const long long childrenBefore = cpuNanoseconds(RUSAGE_CHILDREN);
    QObject::connect(poll, &QTimer::timeout, &a, [&] {
        // The window has just started the check of this expiry; the timer is armed again
        // when that check has ended. After the last one, end at that point.
        if (done++ == checks) {
            --done;
            poll->stop();
            a.quit();
        } else if (done == checks) {
            QObject::disconnect(poll, &QTimer::timeout, &w.supervisor, nullptr);
        }
    });
    poll->start();
    a.exec();
    const long long self = cpuNanoseconds(RUSAGE_SELF) - selfBefore;
    const long long selfSystem = cpuNanoseconds(RUSAGE_SELF, true) - selfSystemBefore;
    const long long children = cpuNanoseconds(RUSAGE_CHILDREN) - childrenBefore;

    std::printf("checks %d self_cpu_ns %lld self_system_ns %lld children_cpu_ns %lld\n",
                done, self, selfSystem, children);
    report("end");
    // The next run's device must not find this one's entry beside it.
    if (device)
        adb->run({ "disconnect", device->call([&] { return device->device->serial(); }) });
    return 0;
}
