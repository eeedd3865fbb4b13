// The program's own main, with probes that report the window's first paint and the
// first paint of the first check's result. It claims its single instance and opens its log
// as the program does, under names of its own (the log in the temporary folder).
#include "firstpaintprobe.h"
#include "system/eventlog.h"
#include "system/singleinstance.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QTimer>

int main(int argc, char *argv[])
{
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication a(argc, argv);
    SingleInstance instance(QStringLiteral("TernilInternetStartupBench"));
    if (!instance.claim())
        return 1;
    EventLog log(QDir::temp().filePath(QStringLiteral("log")));
    log.write(QStringLiteral("Запуск"));
    MainWindow w(&log);
    Supervisor supervisor;
    w.watch(&supervisor);
    const auto startWork = [&instance, &supervisor] {
        instance.listen();
        supervisor.start();
    };
    QObject::connect(&w, &MainWindow::firstPainted, &supervisor, startWork, Qt::QueuedConnection);
    QTimer::singleShot(1000, &supervisor, startWork);
    FirstPaintProbe shown("painted", [] { return true; }, false);
    w.installEventFilter(&shown);
    QLabel *status = w.findChild<QLabel *>("text_label");
    FirstPaintProbe result("result", [status] { return status->text() != QString("Настройка устройства..."); });
    status->installEventFilter(&result);
    w.setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint);
    w.show();
    return a.exec();
}
