// The program's own main, with a probe that reports the first paint.
#include "firstpaintprobe.h"
#include "mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication a(argc, argv);
    MainWindow w;
    FirstPaintProbe probe;
    w.installEventFilter(&probe);
    w.setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint);
    w.show();
    return a.exec();
}
