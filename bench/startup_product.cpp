// The program's own main, with probes that report the window's first paint and the
// first paint of the first check's result.
#include "firstpaintprobe.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QLabel>

int main(int argc, char *argv[])
{
    QApplication a(argc, argv);
    MainWindow w;
    Supervisor supervisor;
    w.watch(&supervisor);
    QObject::connect(&w, &MainWindow::firstPainted, &supervisor, &Supervisor::start, Qt::QueuedConnection);
    FirstPaintProbe shown("painted", [] { return true; }, false);
    w.installEventFilter(&shown);
    QLabel *status = w.findChild<QLabel *>("text_label");
    FirstPaintProbe result("result", [status] { return status->text() != QString("Настройка устройства..."); });
    status->installEventFilter(&result);
    w.setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint);
    w.show();
    return a.exec();
}
