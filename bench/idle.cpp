// What the built program costs while it only keeps a connected terminal connected. It runs
// as a user runs it (a process of its own, the real adb, the bundled relay, offscreen)
// against the emulated device; once the tunnel is up and has settled, the CPU time of the
// program, of its children (each check's adb runs, the relay and the device tracker) and,
// apart, of the adb server that the program's commands keep busy, over SECONDS; and the starts
// of the terminal's tunnel client that reached the device meanwhile (none are due).
// With PORTHOLDER, another program's adb server of version 40 (portholder's adb mode, in
// front of a real server that REAL_ADB starts) holds adb's port from before the start,
// with the terminal attached to it; the host:kill requests it was told are counted.
//
//   idle PROGRAM [SECONDS [PORTHOLDER REAL_ADB]]      (60)
#include "adbharness.h"
#include "emulateddevice.h"
#include "otheradb.h"
#include "procinfo.h"
#include "productprocess.h"
#include "terminalclient.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

// CPU time of every thread the process has now, in nanoseconds, to the scheduler's clock.
long long threadsNs(qint64 pid)
{
    long long total = 0;
    const QString tasks = QString("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile schedstat(tasks + "/" + task + "/schedstat");
        if (schedstat.open(QIODevice::ReadOnly))
            total += schedstat.readAll().split(' ').first().toLongLong();
    }
    return total;
}

// Fields of /proc/PID/stat after the command name, from the state on.
QList<QByteArray> statFields(qint64 pid)
{
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2).split(' ');
}

long long ticksToNs(const QByteArray &ticks)
{
    return ticks.toLongLong() * 1000000000LL / sysconf(_SC_CLK_TCK);
}

struct Sample
{
    long long self = 0;          // the program's threads
    long long selfTicks = 0;     // the same from utime + stime, in the kernel's coarser ticks
    long long reaped = 0;        // children that ended and were waited for (cutime + cstime)
    QMap<qint64, long long> live;  // children running now
    long long server = 0;
    qint64 residentKiB = 0;
    int openFiles = 0;
};

Sample sample(qint64 pid, qint64 serverPid)
{
    Sample s;
    s.self = threadsNs(pid);
    const QList<QByteArray> fields = statFields(pid);
    if (fields.size() > 14) {
        s.selfTicks = ticksToNs(fields[11]) + ticksToNs(fields[12]);
        s.reaped = ticksToNs(fields[13]) + ticksToNs(fields[14]);
    }
    for (qint64 child : procinfo::childrenOf(pid))
        s.live.insert(child, threadsNs(child));
    s.server = serverPid ? threadsNs(serverPid) : 0;
    s.residentKiB = procinfo::residentKiB(pid);
    s.openFiles = procinfo::openFileCount(pid);
    return s;
}

// What a child that ran through the whole window used in it, or -1 when it changed.
double childMs(const Sample &start, const Sample &end, qint64 child)
{
    if (!child || !start.live.contains(child) || !end.live.contains(child))
        return -1;
    return (end.live.value(child) - start.live.value(child)) / 1e6;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: idle PROGRAM [SECONDS]\n");
        return 2;
    }
    const QString program = QString::fromLocal8Bit(argv[1]);
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const QString portholder = argc > 4 ? QString::fromLocal8Bit(argv[3]) : QString();
    const QString taken = productPortsTaken();
    if (!taken.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(taken));
        return 1;
    }

    QTemporaryDir temp;
    RealAdb adb(freeLoopbackPort());
    adb.setHome(temp.filePath("home"));
    EmulatedDevice device;
    if (!device.plugIn())
        return 1;
    // The terminal's internet app runs: the program counts it connected only then.
    (new TerminalClient(&device))->setEnabled(true);
    // The other program's server, and the real one behind it that its own client talks to.
    RealAdb behind(freeLoopbackPort());
    behind.setHome(temp.filePath("home"));
    std::unique_ptr<OtherAdb> other;
    if (!portholder.isEmpty()) {
        other = std::make_unique<OtherAdb>(portholder, temp.filePath("PhoneSuite"));
        if (const RealAdb::Result connected = behind.run({ "connect", device.serial() });
                !connected.out.contains("connected to")
                || !other->start(40, adb.serverPort(), behind.serverPort(), QString::fromLocal8Bit(argv[4]))) {
            std::fprintf(stderr, "the other adb did not start: %s\n", connected.out.constData());
            behind.killServer();
            return 1;
        }
    }
    // The server that serves the program's commands.
    const RealAdb &serving = portholder.isEmpty() ? adb : behind;

    QDir(temp.path()).mkpath("runtime");
    QFile::setPermissions(temp.filePath("runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                    | QFileDevice::ExeOwner);
    QProcessEnvironment environment = adb.environment();
    environment.insert("TMPDIR", temp.path());
    environment.insert("XDG_RUNTIME_DIR", temp.filePath("runtime"));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    // The program's log goes here, and its growth is measured.
    environment.insert("XDG_DATA_HOME", temp.filePath("data"));
    const QString logFile = temp.filePath("data/TernilInternet/TernilInternet.log");
    QProcess product;
    product.setProcessEnvironment(environment);
    product.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    product.setStandardOutputFile(QProcess::nullDevice());
    product.start(program, QStringList());
    if (!product.waitForStarted(10000)) {
        std::fprintf(stderr, "%s did not start\n", qPrintable(program));
        return 1;
    }
    const qint64 pid = product.processId();
    const QString relay = temp.filePath("gnirehtet.exe");

    int result = 0;
    // The program starts the server; adb then connects to the device as to a plugged one.
    QString fault;
    if (!waitUntil([&] { return serving.isServing(); }, 30000))
        fault = "no adb server";
    else if (const RealAdb::Result connected = serving.run({ "connect", device.serial() });
             !connected.out.contains("connected to") && !connected.out.contains("already connected"))
        fault = "adb connect: " + QString::fromUtf8(connected.out + connected.err);
    else if (!waitUntil([&] {
                 if (procinfo::childrenRunning(pid, relay).size() != 1)
                     fault = "no relay";
                 else
                     fault = tunnelFault(device, 5000);
                 return fault.isEmpty();
             }, 60000))
        fault = "the tunnel did not come up: " + fault;
    const bool up = fault.isEmpty();
    if (!up) {
        std::fprintf(stderr, "%s\n", qPrintable(fault));
        result = 1;
    } else {
        // The relay start and the first reports are past; from here on only the poll runs.
        waitUntil([] { return false; }, 5000);
        qint64 tracker = 0;
        for (qint64 child : procinfo::childrenOf(pid)) {
            if (procinfo::argumentsOf(child).contains(QStringLiteral("track-devices")))
                tracker = child;
        }
        const qint64 relayPid = procinfo::childrenRunning(pid, relay).value(0);
        const qint64 serverPid = serving.serverPid();

        const qint64 logBefore = QFileInfo(logFile).size();
        device.clearShellCommands();
        const Sample start = sample(pid, serverPid);
        waitUntil([] { return false; }, seconds * 1000);
        const Sample end = sample(pid, serverPid);
        const qint64 logAfter = QFileInfo(logFile).size();

        long long children = end.reaped - start.reaped;
        for (long long time : end.live)
            children += time;
        for (long long time : start.live)
            children -= time;
        const bool stillUp = tunnelFault(device, 5000).isEmpty();
        std::printf("seconds %d\n", seconds);
        std::printf("self_cpu_ms %.1f\n", (end.self - start.self) / 1e6);
        std::printf("self_ticks_ms %.1f\n", (end.selfTicks - start.selfTicks) / 1e6);
        std::printf("children_cpu_ms %.1f\n", children / 1e6);
        std::printf("tracker_cpu_ms %.1f\n", childMs(start, end, tracker));
        std::printf("relay_cpu_ms %.1f\n", childMs(start, end, relayPid));
        std::printf("server_cpu_ms %.1f\n", (end.server - start.server) / 1e6);
        std::printf("children_start %d\nchildren_end %d\n", int(start.live.size()), int(end.live.size()));
        std::printf("rss_start_kib %lld\nrss_end_kib %lld\n", start.residentKiB, end.residentKiB);
        std::printf("fds_start %d\nfds_end %d\n", start.openFiles, end.openFiles);
        std::printf("tracker %d\nstill_up %d\n", tracker != 0, int(stillUp));
        std::printf("log_idle_bytes %lld\nlog_bytes %lld\n", logAfter - logBefore, logAfter);
        std::printf("client_starts %d\n", int(device.shellCommands().filter("com.genymobile.gnirehtet.START").size()));
        if (other)
            std::printf("kills %d\n", other->kills());
        result = stillUp ? 0 : 1;
    }

    // Ended as the session's end would; a relay it leaves behind goes too.
    const QList<qint64> relays = procinfo::childrenRunning(pid, relay);
    ::kill(pid_t(pid), SIGTERM);
    if (!product.waitForFinished(10000)) {
        product.kill();
        product.waitForFinished(10000);
    }
    for (qint64 left : relays) {
        if (procinfo::executableOf(left) == relay)
            ::kill(pid_t(left), SIGKILL);
    }
    other.reset();
    adb.killServer();
    behind.killServer();
    return result;
}
