#include "system/eventlog.h"
#include "ui/mainwindow.h"
#include "system/singleinstance.h"

#include <QApplication>
#include <QStandardPaths>
#include <QSysInfo>
#include <QSystemTrayIcon>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalSockets[2];

void notifySignal(int)
{
    const char byte = 1;
    if (::write(signalSockets[1], &byte, 1) < 0)
        return;
}

// Logout or kill ends the event loop as «Выход» does, so the relay child ends with the
// program instead of outliving it and holding its port.
void quitOnTerminationSignals(QApplication &application)
{
    // Kept from every child (the adb server would hold the pair for as long as it runs), and
    // never blocking: a full pair drops a signal that is already on its way anyway.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalSockets) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalSockets[0], QSocketNotifier::Read, &application);
    QObject::connect(notifier, &QSocketNotifier::activated, &application, [] {
        // Unread, the bytes would wake the notifier again at every turn of the event loop.
        char bytes[64];
        while (::read(signalSockets[0], bytes, sizeof bytes) > 0) {
        }
        QCoreApplication::quit();
    });

    struct sigaction action = {};
    action.sa_handler = notifySignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : { SIGTERM, SIGINT, SIGHUP })
        sigaction(signal, &action, nullptr);
}

} // namespace
#elif defined(Q_OS_WIN)
#include <QWinEventNotifier>

#include <windows.h>

namespace {

// Windows has no SIGTERM: the installer and the uninstaller set this event (one per session,
// so per user) and the event loop ends as «Выход» does. The handle stays open until the
// process ends, so the event's disappearance tells them the copy and its relay are gone.
void quitOnTerminationSignals(QApplication &application)
{
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Local\\TernilInternet.Quit");
    if (!event)
        return;
    // Still set when the installer's wait for the previous copy happens to hold it open.
    ResetEvent(event);
    auto *notifier = new QWinEventNotifier(event, &application);
    QObject::connect(notifier, &QWinEventNotifier::activated, &application, &QCoreApplication::quit);
}

} // namespace
#else
namespace {
void quitOnTerminationSignals(QApplication &) {}
} // namespace
#endif

namespace {

// At 125 % and 150 % display scale the window must come out 1.25 and 1.5 times as large,
// not at 1 or 2 as Qt's default rounding makes it: pass the screen's factor through.
// The window is a fixed layout of labels and pictures drawn for fractional factors
// (scaledPicture), so it has none of the one-pixel seams that rounding guards against.
void enableHighDpiScaling()
{
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}

} // namespace

int main(int argc, char *argv[])
{
    enableHighDpiScaling();
    QApplication a(argc, argv);
    // The log's folder is named after the program, not after whatever its file was renamed to.
    QCoreApplication::setApplicationName(QStringLiteral("TernilInternet"));
    // A second copy would deploy over the tools in use, start a relay that cannot listen and
    // put up a second tray icon: a later start shows the running copy's window and ends here.
    SingleInstance instance(QStringLiteral("TernilInternet"));
    if (!instance.claim())
        return 0;
    quitOnTerminationSignals(a);
    // Only the running copy writes the log: a second start has ended above.
    EventLog log(EventLog::defaultFolder());
    const bool toTray = a.arguments().mid(1).contains(QStringLiteral("--tray"));
    log.write(QStringLiteral("Запуск: Тернил.Интернет 5.0.1, %1, Qt %2, папка инструментов %3, --tray: %4")
                      .arg(QSysInfo::prettyProductName(), QString::fromLatin1(qVersion()),
                           QStandardPaths::writableLocation(QStandardPaths::TempLocation),
                           toTray ? QStringLiteral("да") : QStringLiteral("нет")));
    int exitCode = 0;
    {
        MainWindow w(&log);
        // Declared after the window, it ends first: its last events still reach the log.
        Supervisor supervisor;
        w.watch(&supervisor);
        // The window first: the door for later starts, the tools' copy, the claim and the
        // first check follow once it is on screen, and it says «Настройка устройства...» meanwhile.
        const auto startWork = [&instance, &supervisor] {
            instance.listen();
            supervisor.start();
        };
        QObject::connect(&w, &MainWindow::firstPainted, &supervisor, startWork, Qt::QueuedConnection);
        // A window hidden or minimised before it was ever painted must not keep it waiting.
        QTimer::singleShot(1000, &supervisor, startWork);
        w.setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint);
        // As «Восстановить» does, from the tray or from minimised, and to the front.
        QObject::connect(&instance, &SingleInstance::showRequested, &w, [&w] {
            w.showNormal();
            w.raise();
            w.activateWindow();
        });
        // Started at sign-in (the installer's Run value): straight to the tray, as «Свернуть» leaves
        // it; without a tray to come back from, the window shows all the same.
        if (!toTray || !QSystemTrayIcon::isSystemTrayAvailable())
            w.show();
        else
            QTimer::singleShot(0, &supervisor, startWork);
        exitCode = a.exec();
    }
    log.write(QStringLiteral("Выход, код %1").arg(exitCode));
    return exitCode;
}
