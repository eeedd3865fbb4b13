// Reaction time against the emulated device, with the real adb, the bundled relay and the
// poll timer at its real 1000 ms: from plug-in to «Интернет подключен», from unplug to
// «Устройство не найдено», and from the user's «Разрешить» to «Интернет подключен». Each
// is timed from the moment the device comes, goes or lets debugging in; beside it, the
// time at which the adb server's own report of that change reached a track-devices client
// of the benchmark, which is the earliest the program can know of it. Also an unplug that
// adb does not report, which only the poll finds, the terminal's tunnel client coming in
// (its internet app started) to «Интернет подключен», a plug-in with that app stopped, which the
// program starts from the PC, and the time of one "adb reverse --list" run. With a relay that
// routes (the real one), a datagram's round trip from the terminal's client through the
// tunnel to a UDP echo on the PC's 127.0.0.1 and back (100 times).
//
//   reaction [PLUGS]      (20 of each)
#include "adbharness.h"
#include "devicethread.h"
#include "product.h"
#include "process/portowner.h"
#include "tunneldatagram.h"

#include <QApplication>
#include <QLabel>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const QString connectedText = QStringLiteral("Интернет подключен");
const QString notFoundText = QStringLiteral("Устройство не найдено");
const QString askingText = QStringLiteral("Разрешите отладку по USB на экране терминала");
const QString settingUpText = QStringLiteral("Настройка устройства...");

long long monotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The adb server's own view: an "adb track-devices" client of the benchmark's own, read
// in a thread of its own so that each report is timed when it arrives, whatever the
// window's thread is doing.
class ServerWatch
{
public:
    explicit ServerWatch(const QProcessEnvironment &environment)
        : thread([this, environment] { run(environment); })
    {
    }

    ~ServerWatch()
    {
        stopping = true;
        thread.join();
    }

    // The time of the first report at or after `since` that gives serial a state for which
    // matches() holds (an empty state: not listed), or -1 if none came within timeoutMs.
    long long firstReport(long long since, const QString &serial,
                          const std::function<bool(const QString &)> &matches, int timeoutMs)
    {
        const long long deadline = monotonicNs() + timeoutMs * 1000000LL;
        do {
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (const Report &report : reports) {
                    if (report.time >= since && matches(report.states.value(serial)))
                        return report.time;
                }
            }
            waitUntil([] { return false; }, 5);
        } while (monotonicNs() < deadline);
        return -1;
    }

private:
    struct Report
    {
        long long time;
        QMap<QString, QString> states;
    };

    void run(const QProcessEnvironment &environment)
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start("/usr/bin/adb", { "track-devices" });
        QByteArray pending;
        while (!stopping && process.state() != QProcess::NotRunning) {
            if (!process.waitForReadyRead(50))
                continue;
            const long long now = monotonicNs();
            pending += process.readAllStandardOutput();
            // Each report is the device list behind four hex digits that give its length.
            while (pending.size() >= 4) {
                const int length = pending.left(4).toInt(nullptr, 16);
                if (pending.size() < 4 + length)
                    break;
                Report report { now, {} };
                for (const QByteArray &line : pending.mid(4, length).split('\n')) {
                    const QList<QByteArray> fields = line.split('\t');
                    if (fields.size() == 2)
                        report.states.insert(QString::fromUtf8(fields[0]), QString::fromUtf8(fields[1]));
                }
                pending.remove(0, 4 + length);
                std::lock_guard<std::mutex> lock(mutex);
                reports.push_back(report);
            }
        }
        process.kill();
        process.waitForFinished(5000);
    }

    std::atomic<bool> stopping { false };
    std::mutex mutex;
    std::vector<Report> reports;
    std::thread thread;
};

// When the window's state text changed, to the event that changed it: every event of the
// window's thread passes here, and a new text posts one of its own.
class TextWatch : public QObject
{
public:
    explicit TextWatch(const QLabel *label)
        : label(label)
    {
        qApp->installEventFilter(this);
    }

    // The first time at or after `since` that the text was `text`, or -1.
    long long shownSince(long long since, const QString &text) const
    {
        for (const auto &change : changes) {
            if (change.first >= since && change.second == text)
                return change.first;
        }
        return -1;
    }

    bool waitFor(long long since, const QString &text, int timeoutMs) const
    {
        return waitUntil([&] { return shownSince(since, text) >= 0; }, timeoutMs);
    }

protected:
    bool eventFilter(QObject *, QEvent *) override
    {
        const QString text = label->text();
        if (changes.empty() || changes.back().second != text)
            changes.emplace_back(monotonicNs(), text);
        return false;
    }

private:
    const QLabel *label;
    std::vector<std::pair<long long, QString>> changes;
};

void randomPause()
{
    // A random phase against the poll timer, as a real cable or finger would have.
    waitUntil([] { return false; }, QRandomGenerator::global()->bounded(1000));
}

void print(const char *name, long long since, long long at)
{
    if (at >= 0)
        std::printf("%s %.1f\n", name, (at - since) / 1e6);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const int plugs = argc > 1 ? std::atoi(argv[argc - 1]) : 20;

    QTemporaryDir temp;
    qputenv("TMPDIR", QFile::encodeName(temp.path()));
    RealAdb adb(freeLoopbackPort());
    // A private server with keys of its own, so that the device can ask for them.
    adb.setHome(temp.filePath("home"));
    qputenv("HOME", QFile::encodeName(temp.filePath("home")));
    qputenv("ANDROID_ADB_SERVER_PORT", QByteArray::number(adb.serverPort()));

    DeviceThread device;
    if (!device.call([&] { return device.device->plugIn(); }) || !connectDevice(adb, device).isEmpty()) {
        std::fprintf(stderr, "the emulated device did not come up\n");
        return 1;
    }
    // Changes only where a plug-in comes as a terminal new to the program, under another name.
    QString serial = device.call([&] { return device.device->serial(); });
    const auto online = [](const QString &state) { return state == "device"; };
    const auto gone = [](const QString &state) { return state != "device"; };

    int result = 0;
    {
        ServerWatch server(adb.environment());
        Product window;
        window.show();
        TextWatch shown(window.findChild<QLabel *>("text_label"));
        if (!shown.waitFor(0, connectedText, 20000)) {
            std::fprintf(stderr, "not connected at start\n");
            result = 1;
        }
        const auto fail = [&result](const char *what) {
            std::fprintf(stderr, "%s\n", what);
            result = 1;
        };
        // Unplugging a USB device takes its entry off adb's list at once, and adb reports
        // that. adb 29 keeps a TCP device's entry as "offline" and reports nothing, so the
        // entry is taken off here as the cable would; unreported, only the poll finds it.
        const auto unplug = [&](bool reported) {
            const long long unplugged = monotonicNs();
            device.call([&] { device.device->unplug(); });
            if (reported)
                adb.run({ "disconnect", serial });
            return unplugged;
        };
        // Plugging in: the device listens again, and adb connects to it as it does to a
        // USB device that appears; a stale offline entry goes first.
        const auto plugIn = [&](bool asking) {
            device.call([&] { device.device->setAuthorizationRequired(asking); });
            if (!device.call([&] { return device.device->plugIn(); }))
                return -1LL;
            adb.run({ "disconnect", serial });
            randomPause();
            const long long plugged = monotonicNs();
            adb.run({ "connect", serial });
            return plugged;
        };
        for (int i = 0; i < plugs && result == 0; ++i) {
            randomPause();
            long long since = unplug(true);
            if (!shown.waitFor(since, notFoundText, 20000))
                fail("no «Устройство не найдено» after unplug");
            print("unplug_ms", since, shown.shownSince(since, notFoundText));
            print("unplug_floor_ms", since, server.firstReport(since, serial, gone, 5000));

            since = plugIn(false);
            if (since < 0 || !shown.waitFor(since, connectedText, 20000))
                fail("no «Интернет подключен» after plug-in");
            print("plug_ms", since, shown.shownSince(since, connectedText));
            print("plug_floor_ms", since, server.firstReport(since, serial, online, 5000));
            std::fflush(stdout);
        }
        // Plugged in with the terminal's internet app stopped: the program starts it once the
        // rule is set. The floor is the plug-in row's of the same run plus two adb runs.
        const auto setApp = [&](bool on) { device.call([&] { device.terminal->setEnabled(on); }); };
        for (int i = 0; i < plugs && result == 0; ++i) {
            randomPause();
            const long long gone = unplug(true);
            if (!shown.waitFor(gone, notFoundText, 20000))
                fail("no «Устройство не найдено» after unplug");
            setApp(false);
            const long long since = plugIn(false);
            if (since < 0 || !shown.waitFor(since, connectedText, 20000))
                fail("no «Интернет подключен» after plug-in with the terminal's client stopped");
            print("plug_stopped_ms", since, shown.shownSince(since, connectedText));
            std::fflush(stdout);
        }
        // The same, on a terminal whose app's VPN consent was never given: the program reads
        // the app-op and sets it before its start. Each plug-in comes under a name of its own,
        // as a terminal new to the program, which remembers the consent of those it has seen.
        for (int i = 0; i < plugs && result == 0; ++i) {
            randomPause();
            const long long gone = unplug(true);
            if (!shown.waitFor(gone, notFoundText, 20000))
                fail("no «Устройство не найдено» after unplug");
            setApp(false);
            const quint16 port = freeLoopbackPort();
            device.call([&] { device.device->setVpnConsent(EmulatedDevice::VpnOpMode::Unset); });
            if (!device.call([&] { return device.device->plugIn(port); })) {
                fail("the emulated device did not come up under its new name");
                break;
            }
            serial = device.call([&] { return device.device->serial(); });
            randomPause();
            const long long since = monotonicNs();
            adb.run({ "connect", serial });
            if (!shown.waitFor(since, connectedText, 20000))
                fail("no «Интернет подключен» after plug-in with the client stopped and no VPN consent");
            print("plug_unconsented_ms", since, shown.shownSince(since, connectedText));
            std::fflush(stdout);
        }
        setApp(true);
        // Replugged with the terminal's client running at the app's own pace (one try 5 s after
        // a failure, nothing for a new rule), at any moment of its 5 s: the program restarts it.
        device.call([&] { device.terminal->setOwnRetry(true); });
        for (int i = 0; i < std::max(plugs, 20) && result == 0; ++i) {
            randomPause();
            const long long gone = unplug(true);
            if (!shown.waitFor(gone, notFoundText, 20000))
                fail("no «Устройство не найдено» after unplug");
            waitUntil([] { return false; }, QRandomGenerator::global()->bounded(5000));
            const long long since = plugIn(false);
            if (since < 0 || !shown.waitFor(since, connectedText, 20000))
                fail("no «Интернет подключен» after a replug with the terminal's client running");
            print("plug_running_ms", since, shown.shownSince(since, connectedText));
            std::fflush(stdout);
        }
        device.call([&] { device.terminal->setOwnRetry(false); });
        // The terminal asks its user first; the tap lets the waiting host in. The unplug
        // before it is one that adb does not report.
        for (int i = 0; i < plugs && result == 0; ++i) {
            randomPause();
            long long since = unplug(false);
            if (!shown.waitFor(since, notFoundText, 20000))
                fail("no «Устройство не найдено» after unplug");
            print("unplug_unreported_ms", since, shown.shownSince(since, notFoundText));
            since = plugIn(true);
            if (since < 0 || !waitUntil([&] { return device.call([&] { return device.device->isAskingUser(); }); }, 20000)
                || !shown.waitFor(since, askingText, 20000)) {
                fail("the terminal did not ask its user");
                break;
            }
            randomPause();
            since = monotonicNs();
            device.call([&] { device.device->allowDebugging(); });
            if (!shown.waitFor(since, connectedText, 20000))
                fail("no «Интернет подключен» after «Разрешить»");
            print("allow_ms", since, shown.shownSince(since, connectedText));
            print("allow_floor_ms", since, server.firstReport(since, serial, online, 5000));
            std::fflush(stdout);
        }
        // The terminal's internet app starts with the cable in and the rule set: its client
        // connects at once. The floor is when the device saw its stream accepted.
        const auto setClient = [&](bool on) { device.call([&] { device.terminal->setEnabled(on); }); };
        const auto clientIn = [&] { return device.call([&] { return device.terminal->isConnected(); }); };
        for (int i = 0; i < plugs && result == 0; ++i) {
            setClient(false);
            const long long stopped = monotonicNs();
            if (!shown.waitFor(stopped, settingUpText, 20000)) {
                fail("«Интернет подключен» stayed after the terminal's client stopped");
                break;
            }
            randomPause();
            const long long since = monotonicNs();
            setClient(true);
            long long accepted = -1;
            if (waitUntil([&] { return clientIn(); }, 20000))
                accepted = monotonicNs();
            if (!shown.waitFor(since, connectedText, 20000))
                fail("no «Интернет подключен» after the terminal's client came in");
            print("client_ms", since, shown.shownSince(since, connectedText));
            print("client_floor_ms", since, accepted);
            std::fflush(stdout);
        }
        // Another tool takes our forwards away, one of them or all: the window sets them again.
        const auto forwardsStand = [] {
            return PortOwner::isListenedOn(54345) && PortOwner::isListenedOn(54346) && PortOwner::isListenedOn(54347);
        };
        for (int i = 0; i < plugs && result == 0; ++i) {
            randomPause();
            const long long since = monotonicNs();
            adb.run(i % 2 ? QStringList { "forward", "--remove-all" } : QStringList { "forward", "--remove", "tcp:54346" });
            if (!waitUntil(forwardsStand, 20000))
                fail("the forwards were not set again");
            print("forward_ms", since, monotonicNs());
            std::fflush(stdout);
        }
        for (int i = 0; i < 10; ++i) {
            const long long since = monotonicNs();
            adb.run({ "reverse", "--list" });
            print("check_ms", since, monotonicNs());
        }
        // Timed in the device's thread, where the client lives, from the packet's write to
        // the answer's last piece.
        if (RELAY_ROUTES && result == 0 && shown.waitFor(0, connectedText, 20000)) {
            device.call([&] {
                UdpEcho echo;
                const QByteArray payload(512, 'd');
                for (int i = 0; i < 100; ++i) {
                    const long long since = monotonicNs();
                    if (datagramRoundTrip(*device.terminal, echo.port(), payload, 5000) != payload) {
                        std::fprintf(stderr, "a datagram did not come back through the tunnel\n");
                        result = 1;
                        break;
                    }
                    std::printf("datagram_ms %.3f\n", (monotonicNs() - since) / 1e6);
                }
            });
        }
    }
    adb.killServer();
    return result;
}
