// Renders the main window in each of its states to PNG files for the docs:
//     render_states OUTPUT_DIRECTORY
// Each state comes from the window's real checks, run against the stand-in adb that
// its tool bundle deploys into a private TMPDIR. Run it on a real display server
// (e.g. under xvfb-run) so that the pictures show the window as a desktop draws it.

#include "product.h"
#include "system/namedlock.h"
#include "privatesystembus.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QWindow>

#include <cstdio>

namespace {

struct State
{
    const char *fileName;
    const char *script;   // fakeadb.conf, see tests/support/fakeadb/main.cpp
    const char *text;     // what the status label must say, lest a wrong picture be saved
    // TerminalIn: the terminal's tunnel client connects to the relay once it listens;
    // PcOffline: so it does, and NetworkManager says that the PC is on no network.
    enum Obstacle { None, PortTaken, AdbBlocked, OtherCopyServes, TerminalIn, PcOffline } obstacle = None;
    // Another program, a copy of the stand-in adb at this path in TMPDIR, listening on the
    // relay's port (PortTaken) or on adb's server port.
    const char *holder = nullptr;
};

const char *const fight = "reverse --list = err:\"adb server version (31) doesn't match this client (41); killing...\\n"
                          "* daemon started successfully\\nerror: no devices/emulators found\\n\" exit:1\n";

const State states[] = {
    // The device answers but its list never shows the rule: setup goes on.
    { "state-settingup.png", "reverse --list = exit:0\nrelay = listen:31416 hang\n", "Настройка устройства..." },
    { "state-notfound.png", "reverse --list = err:\"error: no devices/emulators found\\n\" exit:1\n",
      "Устройство не найдено" },
    // The first list is empty; once set up, the rule shows.
    { "state-connected.png",
      "reverse --list #1 = exit:0\n"
      "reverse --list = out:\"(reverse) localabstract:gnirehtet tcp:31416\\n\" exit:0\n"
      "relay = relay:31416 hang\n",
      "Интернет подключен", State::TerminalIn },
    // The PC's side stands, and the terminal has not come in for 10 s though its app is there.
    { "state-noterminal.png",
      "reverse --list #1 = exit:0\n"
      "reverse --list = out:\"(reverse) localabstract:gnirehtet tcp:31416\\n\" exit:0\n"
      "relay = relay:31416 hang\n"
      "shell pm path com.genymobile.gnirehtet = out:\"package:/data/app/com.genymobile.gnirehtet-1/base.apk\\n\"\n",
      "Терминал не подключился к интернету" },
    // The same, and pm finds no tunnel app on the terminal.
    { "state-noapp.png",
      "reverse --list #1 = exit:0\n"
      "reverse --list = out:\"(reverse) localabstract:gnirehtet tcp:31416\\n\" exit:0\n"
      "relay = relay:31416 hang\n"
      "shell pm path com.genymobile.gnirehtet = exit:1\n",
      "На терминале нет программы для интернета" },
    // The same, and the terminal's Android refuses adb's shell the app's start.
    { "state-startrefused.png",
      "reverse --list #1 = exit:0\n"
      "reverse --list = out:\"(reverse) localabstract:gnirehtet tcp:31416\\n\" exit:0\n"
      "relay = relay:31416 hang\n"
      "shell am start -a com.genymobile.gnirehtet.START -n com.genymobile.gnirehtet/.GnirehtetActivity = "
      "err:\"java.lang.SecurityException: Permission Denial: starting Intent { act=com.genymobile.gnirehtet.START "
      "cmp=com.genymobile.gnirehtet/.GnirehtetActivity } from null (pid=4242, uid=2000) requires "
      "android.permission.WRITE_SECURE_SETTINGS\\n\" exit:255\n"
      "shell pm path com.genymobile.gnirehtet = out:\"package:/data/app/com.genymobile.gnirehtet-1/base.apk\\n\"\n",
      "Включите «Отладка по USB (настройки безопасности)»" },
    // The same, and the terminal's shell may not give the app's VPN consent: a tap is asked for.
    { "state-consent.png",
      "reverse --list #1 = exit:0\n"
      "reverse --list = out:\"(reverse) localabstract:gnirehtet tcp:31416\\n\" exit:0\n"
      "relay = relay:31416 hang\n"
      "shell appops get com.genymobile.gnirehtet ACTIVATE_VPN = err:\"Exception occurred while executing 'get':\\n"
      "java.lang.SecurityException: uid 2000 does not have android.permission.MANAGE_APP_OPS_MODES.\\n\" exit:255\n",
      "Нажмите «ОК» в запросе VPN на экране терминала" },
    // The same, and another app is the terminal's always-on VPN.
    { "state-othervpn.png",
      "reverse --list #1 = exit:0\n"
      "reverse --list = out:\"(reverse) localabstract:gnirehtet tcp:31416\\n\" exit:0\n"
      "relay = relay:31416 hang\n"
      "shell appops get com.genymobile.gnirehtet ACTIVATE_VPN = out:\"ACTIVATE_VPN: allow; time=+4m12s ago\\n\"\n"
      "shell settings get secure always_on_vpn_app = out:\"com.example.securevpn\\n\"\n"
      "shell settings get secure always_on_vpn_lockdown = out:\"0\\n\"\n",
      "Отключите VPN: com.example.securevpn" },
    { "state-unauthorized.png", "reverse --list = err:\"error: device unauthorized.\\n\" exit:1\n",
      "Разрешите отладку по USB на экране терминала" },
    { "state-several.png",
      "reverse --list = err:\"error: more than one device/emulator\\n\" exit:1\n"
      "devices = out:\"List of devices attached\\nemulator-5554\\tdevice\\nR58M12ABCDE\\tdevice\\n\\n\"\n",
      "Несколько устройств: оставьте только терминал" },
    { "state-porttaken.png", "reverse --list = exit:0\n", "Порт 31416 занят: squatter.exe",
      State::PortTaken, "Other/squatter.exe" },
    { "state-adbporttaken.png",
      "reverse --list = err:\"error: protocol fault (couldn't read status): Connection reset by peer\\n\" exit:1\n",
      "Порт adb занят: squatter.exe", State::None, "Other/squatter.exe" },
    { "state-adbfight.png", fight, "Мешает другой adb: PhoneSuite/adb.exe", State::None, "PhoneSuite/adb.exe" },
    { "state-relayfails.png", "reverse --list = exit:0\nrelay = exit:1\n", "Не удаётся запустить gnirehtet" },
    { "state-adbfails.png", "", "Не удаётся запустить adb.exe", State::AdbBlocked },
    { "state-otheruser.png", "", "Терминал обслуживает другой пользователь",
      State::OtherCopyServes },
    { "state-pcoffline.png",
      "reverse --list #1 = exit:0\n"
      "reverse --list = out:\"(reverse) localabstract:gnirehtet tcp:31416\\n\" exit:0\n"
      "relay = relay:31416 hang\n",
      "Нет интернета на компьютере", State::PcOffline },
};

// The system bus of the whole run, with NetworkManager saying that the PC has internet.
PrivateSystemBus *systemBus = nullptr;

bool render(const State &state, const QDir &output)
{
    if (!systemBus->setConnectivity(state.obstacle == State::PcOffline ? 1 : 4))
        return false;
    QTemporaryDir temp;
    if (!temp.isValid())
        return false;
    qputenv("TMPDIR", QFile::encodeName(temp.path()));
    {
        QFile conf(temp.filePath("fakeadb.conf"));
        if (!conf.open(QIODevice::WriteOnly))
            return false;
        conf.write(state.script);
    }
    quint16 adbPort = 0;
    {
        QTcpServer free;
        if (!free.listen(QHostAddress::LocalHost))
            return false;
        adbPort = free.serverPort();
    }
    qputenv("ANDROID_ADB_SERVER_PORT", QByteArray::number(adbPort));
    QProcess holder;
    if (state.holder) {
        const QString path = temp.filePath(QString::fromUtf8(state.holder));
        const QFileInfo file(path);
        QFile conf(file.dir().filePath("fakeadb.conf"));
        if (!QDir().mkpath(file.path()) || !QFile::copy(QStringLiteral(FAKEADB_PATH), path)
                || !conf.open(QIODevice::WriteOnly))
            return false;
        const int port = state.obstacle == State::PortTaken ? 31416 : adbPort;
        conf.write(QString("* = listen:%1 touch:ready hang\n").arg(port).toUtf8());
        conf.close();
        holder.start(path, QStringList());
        QElapsedTimer started;
        started.start();
        while (!QFile::exists(file.dir().filePath("ready")) && started.elapsed() < 5000)
            QThread::msleep(10);
        if (!QFile::exists(file.dir().filePath("ready")))
            return false;
    }
    // Deployment cannot put the program where a directory stands.
    if (state.obstacle == State::AdbBlocked && !QDir(temp.path()).mkdir("adb.exe"))
        return false;

    // As another user's copy holds it: the same adb server, so the same claim.
    NamedLock otherCopy(servingClaimName(), NamedLock::Machine);
    if (state.obstacle == State::OtherCopyServes && otherCopy.tryLock() != NamedLock::Locked)
        return false;

    Product window;
    window.show();
    QTcpSocket terminal;
    // Let the window be mapped, laid out and told the checks' result before it is drawn.
    const QLabel *status = window.findChild<QLabel *>("text_label");
    QElapsedTimer waited;
    waited.start();
    while ((!window.windowHandle() || !window.windowHandle()->isExposed()
            || status->text() != QString::fromUtf8(state.text)) && waited.elapsed() < 15000) {
        if ((state.obstacle == State::TerminalIn || state.obstacle == State::PcOffline)
                && terminal.state() == QAbstractSocket::UnconnectedState)
            terminal.connectToHost(QHostAddress::LocalHost, 31416);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    QCoreApplication::processEvents();

    if (!status || status->text() != QString::fromUtf8(state.text)) {
        std::fprintf(stderr, "render_states: %s: the window does not show \"%s\"\n", state.fileName, state.text);
        return false;
    }

    const QString path = output.filePath(state.fileName);
    const bool saved = window.grab().save(path, "PNG");
    holder.kill();
    holder.waitForFinished();
    if (!saved)
        return false;
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIRECTORY\n", argv[0]);
        return 2;
    }
    const QDir output(QString::fromLocal8Bit(argv[1]));
    if (!output.mkpath(".")) {
        std::fprintf(stderr, "render_states: cannot create %s\n", argv[1]);
        return 1;
    }
    // Before the first window: Qt keeps the program's first system bus.
    PrivateSystemBus bus(QStringLiteral(NETWORKMANAGER_PATH));
    if (!bus.startNetworkManager(4)) {
        std::fprintf(stderr, "render_states: no stand-in NetworkManager: %s\n", qPrintable(bus.failure()));
        return 1;
    }
    systemBus = &bus;
    for (const State &state : states) {
        if (!render(state, output)) {
            std::fprintf(stderr, "render_states: cannot render %s\n", state.fileName);
            return 1;
        }
    }
    return 0;
}
