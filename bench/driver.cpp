// Runs the benchmark programs and prints one table of figures, each beside its floor.
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <array>
#include <ctime>
#include <tuple>

namespace {

const QString benchDir = QStringLiteral(BENCH_DIR);
const QString systemAdb = QStringLiteral(SYSTEM_ADB);
const QString product = QStringLiteral(PRODUCT);

long long monotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

QProcessEnvironment environment(const QString &tempDir, const QString &adbPort)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", tempDir);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("ANDROID_ADB_SERVER_PORT", adbPort);
    return env;
}

// Milliseconds from starting the program to the line TAG of its paint probes, or -1.
QMap<QString, double> timeToPaints(const QString &program, const QProcessEnvironment &env)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const long long started = monotonicNs();
    process.start(benchDir + "/" + program, QStringList());
    QMap<QString, double> times;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return times;
    }
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() == 2)
            times.insert(QString::fromLatin1(words[0]), (words[1].toLongLong() - started) / 1e6);
    }
    return times;
}

double timeToFirstPaint(const QString &program, const QProcessEnvironment &env)
{
    return timeToPaints(program, env).value("painted", -1);
}

double timeToRun(const QString &program, const QStringList &arguments, const QProcessEnvironment &env)
{
    QProcess process;
    process.setProcessEnvironment(env);
    const long long started = monotonicNs();
    process.start(program, arguments);
    process.waitForFinished(60000);
    return (monotonicNs() - started) / 1e6;
}

QMap<QString, QString> runChecks(int checks, const QProcessEnvironment &env)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(benchDir + "/checks_real", { QString::number(checks) });
    process.waitForFinished(-1);
    QMap<QString, QString> figures;
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        const QString prefix = words.value(0) == "start" || words.value(0) == "end" ? words.value(0) + "_" : QString();
        for (int i = prefix.isEmpty() ? 0 : 1; i + 1 < words.size(); i += 2)
            figures.insert(prefix + words[i], words[i + 1]);
    }
    return figures;
}

QMap<QString, QVector<double>> runReaction(int plugs)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(benchDir + "/reaction", { QString::number(plugs) });
    process.waitForFinished(-1);
    QMap<QString, QVector<double>> figures;
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() == 2)
            figures[words[0]] << words[1].toDouble();
    }
    return figures;
}

// The "NAME VALUE" lines of a bench program run to its end; none when it failed.
QMap<QString, double> figuresOf(QProcess &process)
{
    process.waitForFinished(-1);
    QMap<QString, double> figures;
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() == 2)
            figures.insert(QString::fromLatin1(words[0]), words[1].toDouble());
    }
    if (process.exitCode() != 0)
        figures.clear();
    return figures;
}

// The idle program's figures for one run of the built program at path; with otherAdb,
// another program's adb server holds adb's port.
QMap<QString, double> runIdle(const QString &path, int seconds, bool otherAdb = false)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments { path, QString::number(seconds) };
    if (otherAdb)
        arguments << benchDir + "/bench_portholder" << systemAdb;
    process.start(benchDir + "/idle", arguments);
    return figuresOf(process);
}

// The stall program's figures: the GUI thread's longest stall, connected for seconds and at a
// start beside another program's adb server.
QMap<QString, double> runStall(int seconds, const QString &adbPort)
{
    QTemporaryDir temp;
    QProcess process;
    process.setProcessEnvironment(environment(temp.path(), adbPort));
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(benchDir + "/stall", { benchDir + "/bench_portholder", systemAdb, QString::number(seconds) });
    return figuresOf(process);
}

double worstOf(const QVector<double> &values)
{
    return values.isEmpty() ? 0 : *std::max_element(values.begin(), values.end());
}

QString verdict(bool met) { return met ? "met" : "MISSED"; }

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const int runs = qMax(20, qEnvironmentVariableIntValue("BENCH_RUNS"));
    const QString adbPort = QString::number(20000 + QCoreApplication::applicationPid() % 20000);

    QTemporaryDir fakeDir, realDir;
    {
        QFile script(fakeDir.filePath("fakeadb.conf"));
        script.open(QIODevice::WriteOnly);
        // The real adb's server below holds adb's port: the stand-in answers the real adb's
        // version, so that it serves beside that server as the real client does.
        QProcess version;
        version.start(systemAdb, { "version" });
        version.waitForFinished(10000);
        const QByteArray firstLine = version.readAllStandardOutput().split('\n').value(0).trimmed();
        script.write("version = out:\"" + firstLine + "\\n\" exit:0\n"
                     "reverse --list = err:\"error: no devices/emulators found\\n\" exit:1\n");
    }
    const QProcessEnvironment fakeEnv = environment(fakeDir.path(), adbPort);
    const QProcessEnvironment realEnv = environment(realDir.path(), adbPort);
    QProcess::execute(systemAdb, { "-P", adbPort, "start-server" });

    QVector<double> productFake, productReal, resultFake, resultReal, bare, content, form, bareReal, adbRun;
    for (int i = 0; i < runs; ++i) {
        const QMap<QString, double> fake = timeToPaints("startup_product_fake", fakeEnv);
        productFake << fake.value("painted", -1);
        resultFake << fake.value("result", -1);
        bare << timeToFirstPaint("startup_bare", fakeEnv);
        content << timeToFirstPaint("startup_content", fakeEnv);
        form << timeToFirstPaint("startup_form", fakeEnv);
        const QMap<QString, double> real = timeToPaints("startup_product_real", realEnv);
        productReal << real.value("painted", -1);
        resultReal << real.value("result", -1);
        bareReal << timeToFirstPaint("startup_bare", realEnv);
        adbRun << timeToRun(systemAdb, { "reverse", "--list" }, realEnv);
    }

    const QMap<QString, QString> perCheck = runChecks(200, realEnv);
    // The log on and off, alternating: own CPU per check of each.
    QTemporaryDir logDir;
    QProcessEnvironment loggingEnv = realEnv;
    loggingEnv.insert("BENCH_LOG_FOLDER", logDir.path());
    QVector<double> withLog, withoutLog;
    for (int i = 0; i < 5; ++i) {
        for (const auto &[env, times] : { std::pair(&std::as_const(loggingEnv), &withLog),
                                          std::pair(&realEnv, &withoutLog) }) {
            const QMap<QString, QString> run = runChecks(200, *env);
            *times << run.value("self_cpu_ns").toDouble() / qMax(1, run.value("checks").toInt()) / 1e6;
        }
    }
    const QMap<QString, QString> memory = runChecks(1000, loggingEnv);
    const qint64 checksLogBytes = QFileInfo(logDir.filePath("TernilInternet.log")).size();
    // Connected checks with the PC's internet read from the stand-in NetworkManager on a private
    // bus, against no system bus at all (the reader claims nothing), alternating.
    QProcessEnvironment unreadEnv = realEnv;
    unreadEnv.insert("BENCH_CONNECTED", "1");
    unreadEnv.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + realDir.filePath("no-system-bus"));
    QProcessEnvironment readEnv = unreadEnv;
    readEnv.insert("BENCH_NETWORKMANAGER", NETWORKMANAGER);
    QVector<double> withRead, withoutRead;
    for (int i = 0; i < 6; ++i) {
        // Each goes first by turns, so that a load that rises or falls favours neither.
        const std::pair<const QProcessEnvironment *, QVector<double> *> with(&readEnv, &withRead);
        const std::pair<const QProcessEnvironment *, QVector<double> *> without(&unreadEnv, &withoutRead);
        for (const auto &[env, times] : i % 2 ? std::array { without, with } : std::array { with, without }) {
            const QMap<QString, QString> run = runChecks(200, *env);
            if (run.value("checks").toInt() > 0)
                *times << run.value("self_cpu_ns").toDouble() / run.value("checks").toInt() / 1e6;
        }
    }
    QProcess::execute(systemAdb, { "-P", adbPort, "kill-server" });
    QMap<QString, QVector<double>> reaction = runReaction(qMax(20, qEnvironmentVariableIntValue("BENCH_PLUGS")));

    // Nothing but building the form comes before the window is shown: it is measured against
    // the same form with the same texts and pictures, shown alone.
    const double startupRatio = median(productFake) / median(form);
    const double realFloor = median(bareReal) + median(adbRun);
    const double shownRatio = median(productReal) / median(form);
    const int checks = perCheck.value("checks").toInt();
    const double selfPerCheck = perCheck.value("self_cpu_ns").toDouble() / qMax(1, checks) / 1e6;
    const double systemPerCheck = perCheck.value("self_system_ns").toDouble() / qMax(1, checks) / 1e6;
    const double childPerCheck = perCheck.value("children_cpu_ns").toDouble() / qMax(1, checks) / 1e6;
    const double cpuRatio = selfPerCheck / childPerCheck;
    const double rssGrowth = memory.value("end_rss_kib").toDouble() - memory.value("start_rss_kib").toDouble();
    const bool descriptorsFlat = memory.value("end_fds").toInt() <= memory.value("start_fds").toInt();
    const bool childrenFlat = memory.value("end_children").toInt() <= memory.value("start_children").toInt();

    out << "Measured " << QDateTime::currentDateTime().toString("yyyy-MM-dd") << ", " << runs
        << " alternating runs per start-up row, offscreen platform.\n\n";
    out << "| figure | program | floor | ratio | target | verdict |\n|---|---|---|---|---|---|\n";
    // The window shows before the first check ends; its result follows on screen.
    out << QString("| start-up to the first shown window, stand-in adb | %1 ms | %2 ms (its form with the same texts and pictures, alone) | %3 | ≤ 1.2 | %4 |\n")
            .arg(median(productFake), 0, 'f', 1).arg(median(form), 0, 'f', 1).arg(startupRatio, 0, 'f', 2)
            .arg(verdict(startupRatio <= 1.2));
    out << QString("| start-up to the first shown window, real adb, no device | %1 ms | %2 ms (the same form alone) | %3 | ≤ 1.2 | %4 |\n")
            .arg(median(productReal), 0, 'f', 1).arg(median(form), 0, 'f', 1).arg(shownRatio, 0, 'f', 2)
            .arg(verdict(shownRatio <= 1.2));
    out << QString("| the first, against a window of fixed labels with the same texts and pictures; against a bare window | %1 ms | %2 ms; %3 ms | %4; %5 | | |\n")
            .arg(median(productFake), 0, 'f', 1).arg(median(content), 0, 'f', 1).arg(median(bare), 0, 'f', 1)
            .arg(median(productFake) / median(content), 0, 'f', 2).arg(median(productFake) / median(bare), 0, 'f', 2);
    out << QString("| start-up to the first check's result on screen, real adb, no device | %1 ms | %2 ms (bare window %3 + adb run %4) | %5 | | |\n")
            .arg(median(resultReal), 0, 'f', 1).arg(realFloor, 0, 'f', 1).arg(median(bareReal), 0, 'f', 1)
            .arg(median(adbRun), 0, 'f', 1).arg(median(resultReal) / realFloor, 0, 'f', 2);
    out << QString("| the same, stand-in adb | %1 ms | | | | |\n").arg(median(resultFake), 0, 'f', 1);
    out << QString("| own CPU per check (%1 checks, real adb) | %2 ms, %3 ms of it in the kernel | %4 ms (adb child) | %5 | ≤ 0.2 | %6 |\n")
            .arg(checks).arg(selfPerCheck, 0, 'f', 3).arg(systemPerCheck, 0, 'f', 3).arg(childPerCheck, 0, 'f', 3)
            .arg(cpuRatio, 0, 'f', 3).arg(verdict(cpuRatio <= 0.2));
    out << QString("| resident memory, start → after %1 checks | %2 → %3 KiB | | +%4 KiB | < 1024 KiB | %5 |\n")
            .arg(memory.value("checks")).arg(memory.value("start_rss_kib")).arg(memory.value("end_rss_kib"))
            .arg(rssGrowth, 0, 'f', 0).arg(verdict(rssGrowth < 1024));
    out << QString("| own CPU per check with the log on, against off (5 × 200 checks each, real adb, no device) | %1 ms | %2 ms | %3 | ≤ 1.1 | %4 |\n")
            .arg(median(withLog), 0, 'f', 3).arg(median(withoutLog), 0, 'f', 3)
            .arg(median(withLog) / median(withoutLog), 0, 'f', 2).arg(verdict(median(withLog) <= 1.1 * median(withoutLog)));
    out << QString("| the log after 5 × 200 and 1000 checks with the log on | %1 bytes | | | | |\n").arg(checksLogBytes);
    const bool readMeasured = !withRead.isEmpty() && !withoutRead.isEmpty();
    out << QString("| own CPU per connected check with the PC's internet read (stand-in NetworkManager, private bus), against without (no system bus) (6 × 200 checks each, alternating, each first by turns, real adb, emulated device; runs: %1, %2) | %3 ms | %4 ms | %5 | ≤ 1.1 | %6 |\n")
            .arg(withRead.size()).arg(withoutRead.size())
            .arg(median(withRead), 0, 'f', 3).arg(median(withoutRead), 0, 'f', 3)
            .arg(readMeasured ? median(withRead) / median(withoutRead) : 0, 0, 'f', 2)
            .arg(readMeasured ? verdict(median(withRead) <= 1.1 * median(withoutRead)) : QString("failed"));
    out << QString("| open descriptors, start → end | %1 → %2 | | | no growth | %3 |\n")
            .arg(memory.value("start_fds")).arg(memory.value("end_fds")).arg(verdict(descriptorsFlat));
    // The device tracker is the one adb child that runs for long: it counts here.
    out << QString("| child processes (the device tracker counts), start → end | %1 → %2 | | | no growth | %3 |\n")
            .arg(memory.value("start_children")).arg(memory.value("end_children")).arg(verdict(childrenFlat));
    // With the tracker each change starts a check at once; the floor is when adb's own
    // report of it reached a track-devices client. A plug-in and «Разрешить» are bound by that
    // report and the adb runs that let the terminal in (list, rule, the list the relay's
    // line brings, and one to spare), timed in the same run; the others by fixed times.
    const double adbRunMs = median(reaction.value("check_ms"));
    const struct {
        const char *key;
        const char *figure;
        bool fromReport;
    } reactions[] = {
        { "plug", "plug-in → «Интернет подключен»", true },
        { "unplug", "unplug → «Устройство не найдено»", false },
        { "allow", "«Разрешить» tapped → «Интернет подключен»", true },
        { "client", "the terminal's tunnel client coming in → «Интернет подключен»", false },
    };
    for (const auto &row : reactions) {
        const QVector<double> times = reaction.value(QString(row.key) + "_ms");
        const QVector<double> floors = reaction.value(QString(row.key) + "_floor_ms");
        const double bound = median(floors) + 4 * adbRunMs;
        const bool met = !times.isEmpty()
                && (row.fromReport ? median(times) <= bound && worstOf(times) <= 2 * bound
                                   : median(times) <= 100 && worstOf(times) <= 250);
        const QString target = row.fromReport
                ? QString("≤ %1 ms (adb's report + 4 adb runs of %2 ms), worst ≤ %3 ms")
                          .arg(bound, 0, 'f', 0).arg(adbRunMs, 0, 'f', 1).arg(2 * bound, 0, 'f', 0)
                : QString("≤ 100 ms, ≤ 250 ms");
        out << QString("| reaction to %1 (%2 times): median, worst | %3 ms, %4 ms | %5 ms, %6 ms (%7) | | %8 | %9 |\n")
                .arg(row.figure).arg(times.size()).arg(median(times), 0, 'f', 0).arg(worstOf(times), 0, 'f', 0)
                .arg(median(floors), 0, 'f', 1).arg(worstOf(floors), 0, 'f', 1)
                .arg(QString(row.key) == "client" ? "its stream accepted" : "adb's report")
                .arg(target).arg(verdict(met));
    }
    // The terminal's app stopped at plug-in: the program's start broadcast and the client's
    // connection come on top of the plug-in, within two adb runs.
    const QVector<double> stopped = reaction.value("plug_stopped_ms");
    const double stoppedFloor = median(reaction.value("plug_ms")) + 2 * median(reaction.value("check_ms"));
    out << QString("| reaction to plug-in with the terminal's client stopped → «Интернет подключен», the PC starting it (%1 times): median, worst | %2 ms, %3 ms | %4 ms (the plug-in row %5 + 2 adb runs of %6) | %7 | ≤ 1.0 | %8 |\n")
            .arg(stopped.size()).arg(median(stopped), 0, 'f', 0).arg(worstOf(stopped), 0, 'f', 0)
            .arg(stoppedFloor, 0, 'f', 0).arg(median(reaction.value("plug_ms")), 0, 'f', 0)
            .arg(median(reaction.value("check_ms")), 0, 'f', 1).arg(median(stopped) / stoppedFloor, 0, 'f', 2)
            .arg(verdict(!stopped.isEmpty() && median(stopped) <= stoppedFloor));
    // The same with the app's VPN consent never given: read and given from the PC, two adb runs more.
    const QVector<double> unconsented = reaction.value("plug_unconsented_ms");
    const double unconsentedFloor = median(stopped) + 2 * median(reaction.value("check_ms"));
    out << QString("| reaction to plug-in with the terminal's client stopped and its VPN consent never given → «Интернет подключен», the PC giving it (%1 times): median, worst | %2 ms, %3 ms | %4 ms (the row above %5 + 2 adb runs of %6) | %7 | ≤ 1.0 | %8 |\n")
            .arg(unconsented.size()).arg(median(unconsented), 0, 'f', 0).arg(worstOf(unconsented), 0, 'f', 0)
            .arg(unconsentedFloor, 0, 'f', 0).arg(median(stopped), 0, 'f', 0)
            .arg(median(reaction.value("check_ms")), 0, 'f', 1).arg(median(unconsented) / unconsentedFloor, 0, 'f', 2)
            .arg(verdict(!unconsented.isEmpty() && median(unconsented) <= unconsentedFloor));
    // A replug with the client running at the app's own pace: without the program's restart
    // it would wait up to the app's 5 s between tries.
    const QVector<double> running = reaction.value("plug_running_ms");
    out << QString("| replug with the terminal's client running (the app's own 5 s retry) → «Интернет подключен», the PC restarting it (%1 times): median, worst | %2 ms, %3 ms | | | worst ≤ 1500 ms | %4 |\n")
            .arg(running.size()).arg(median(running), 0, 'f', 0).arg(worstOf(running), 0, 'f', 0)
            .arg(verdict(!running.isEmpty() && worstOf(running) <= 1500));
    // adb 29 reports nothing when a TCP device's connection drops; the poll finds it.
    const double pollFloor = 1000 + median(reaction.value("check_ms"));
    const QVector<double> unreported = reaction.value("unplug_unreported_ms");
    out << QString("| unplug that adb does not report (%1 times): median, worst | %2 ms, %3 ms | %4 ms (poll interval + one check) | %5 | ≤ 1.0 | %6 |\n")
            .arg(unreported.size()).arg(median(unreported), 0, 'f', 0).arg(worstOf(unreported), 0, 'f', 0)
            .arg(pollFloor, 0, 'f', 0).arg(worstOf(unreported) / pollFloor, 0, 'f', 2)
            .arg(verdict(!unreported.isEmpty() && worstOf(unreported) <= pollFloor));

    // Another tool takes our forwards away (one or all, by turns); the forwards are back when
    // adb's server listens on all three ports again.
    const QVector<double> forwards = reaction.value("forward_ms");
    out << QString("| forwards taken away → set again (%1 times): median, worst | %2 ms, %3 ms | | | ≤ 6000 ms | %4 |\n")
            .arg(forwards.size()).arg(median(forwards), 0, 'f', 0).arg(worstOf(forwards), 0, 'f', 0)
            .arg(verdict(!forwards.isEmpty() && worstOf(forwards) <= 6000));

    // The terminal's traffic through the tunnel: the client's stream, adb's reverse rule and
    // the relay to an echo on the PC's 127.0.0.1 and back. Only a relay that routes has a figure.
    const QVector<double> datagrams = reaction.value("datagram_ms");
    out << QString("| a datagram's round trip through the tunnel, 512 bytes to 10.0.2.2 and back (%1 times): median, worst | %2 | | | | |\n")
            .arg(datagrams.size())
            .arg(datagrams.isEmpty() ? QString("none (the stand-in relay routes nothing)")
                                     : QString("%1 ms, %2 ms").arg(median(datagrams), 0, 'f', 2).arg(worstOf(datagrams), 0, 'f', 2));

    // Idle with a connected terminal, beside an earlier build of the program if one is named.
    const QString earlier = qEnvironmentVariable("BENCH_COMPARE_WITH");
    const int idleSeconds = qEnvironmentVariableIsSet("BENCH_IDLE_SECONDS")
            ? qMax(10, qEnvironmentVariableIntValue("BENCH_IDLE_SECONDS")) : 60;
    QMap<QString, QVector<double>> now, before, besideOther;
    for (int i = 0; i < qMax(1, qEnvironmentVariableIntValue("BENCH_IDLE_RUNS")); ++i) {
        // Alternating, so that all see the same load.
        for (const auto &[path, figures, otherAdb] : { std::tuple(product, &now, false), std::tuple(earlier, &before, false),
                                                       std::tuple(product, &besideOther, true) }) {
            if (path.isEmpty())
                continue;
            const QMap<QString, double> run = runIdle(path, idleSeconds, otherAdb);
            for (auto it = run.begin(); it != run.end(); ++it)
                (*figures)[it.key()] << it.value();
        }
    }
    const auto idleCell = [](const QMap<QString, QVector<double>> &figures) {
        if (figures.value("self_cpu_ms").isEmpty())
            return QString("failed");
        QString cell = QString("%1 ms own + %2 ms children")
                .arg(median(figures.value("self_cpu_ms")), 0, 'f', 0)
                .arg(median(figures.value("children_cpu_ms")), 0, 'f', 0);
        if (median(figures.value("tracker")) > 0)
            cell += QString(" (tracker %1 ms of it)").arg(median(figures.value("tracker_cpu_ms")), 0, 'f', 1);
        return cell + QString("; adb server %1 ms; starts of the terminal's client %2")
                .arg(median(figures.value("server_cpu_ms")), 0, 'f', 0)
                .arg(median(figures.value("client_starts")), 0, 'f', 0);
    };
    const auto idleTotal = [](const QMap<QString, QVector<double>> &figures) {
        return median(figures.value("self_cpu_ms")) + median(figures.value("children_cpu_ms"));
    };
    const bool compared = !before.value("self_cpu_ms").isEmpty() && !now.value("self_cpu_ms").isEmpty();
    // About one check a second: the ratio is that of a connected check's CPU.
    out << QString("| CPU over %1 s idle with a connected terminal (runs: %2) | %3 | %4 | %5 | ≤ 1.2 | %6 |\n")
            .arg(idleSeconds).arg(now.value("seconds").size()).arg(idleCell(now))
            .arg(compared ? idleCell(before) + " (BENCH_COMPARE_WITH)" : QString())
            .arg(compared ? QString::number(idleTotal(now) / idleTotal(before), 'f', 2) : QString())
            .arg(compared ? verdict(idleTotal(now) <= 1.2 * idleTotal(before)) : QString());
    // Another program's adb server of another version holds adb's port: its own client serves it.
    const bool besideCompared = !besideOther.value("self_cpu_ms").isEmpty() && !now.value("self_cpu_ms").isEmpty();
    const double kills = besideOther.value("kills").isEmpty() ? -1 : worstOf(besideOther.value("kills"));
    out << QString("| CPU over %1 s idle with a connected terminal, another program's adb server (version 40) on adb's port (runs: %2); its server killed | %3; %4 kills | %5 (our own server) | %6 | ≤ 1.2, 0 kills | %7 |\n")
            .arg(idleSeconds).arg(besideOther.value("seconds").size()).arg(idleCell(besideOther)).arg(kills, 0, 'f', 0)
            .arg(idleCell(now)).arg(besideCompared ? QString::number(idleTotal(besideOther) / idleTotal(now), 'f', 2) : QString())
            .arg(verdict(besideCompared && kills == 0 && idleTotal(besideOther) <= 1.2 * idleTotal(now)));
    // The GUI thread never waits for a program: its longest stall, connected and at a start
    // beside another program's adb (whose `adb version` is asked then).
    const QMap<QString, double> stall = runStall(idleSeconds, adbPort);
    const bool stallMeasured = stall.contains("connected_stall_ms") && stall.contains("otheradb_stall_ms");
    out << QString("| longest GUI-thread stall: over %1 s connected; over a start beside another program's adb server (version 40) on adb's port, until connected and 5 s on | %2 ms; %3 ms (%4 kills) | %5 ms (an idle event loop, 10 s) | | < 50 ms | %6 |\n")
            .arg(idleSeconds).arg(stall.value("connected_stall_ms"), 0, 'f', 0).arg(stall.value("otheradb_stall_ms"), 0, 'f', 0)
            .arg(stall.value("kills"), 0, 'f', 0).arg(stall.value("floor_stall_ms"), 0, 'f', 0)
            .arg(stallMeasured ? verdict(stall.value("connected_stall_ms") < 50 && stall.value("otheradb_stall_ms") < 50)
                               : QString("failed"));
    out << QString("| the log written over %1 s idle with a connected terminal; its size at the end | %2 bytes; %3 bytes | | | | |\n")
            .arg(idleSeconds).arg(median(now.value("log_idle_bytes")), 0, 'f', 0).arg(median(now.value("log_bytes")), 0, 'f', 0);
    return 0;
}
