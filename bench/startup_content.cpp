// A second reference: an empty main window that shows the same texts, fonts and
// pictures as the program, but runs no tool, deploys nothing and has no tray icon.
// The difference to the program is what the program itself adds to start-up.
#include "firstpaintprobe.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>

int main(int argc, char *argv[])
{
    QApplication a(argc, argv);
    QMainWindow w;
    w.resize(600, 268);
    auto *central = new QWidget(&w);
    w.setCentralWidget(central);

    auto *text = new QLabel("Устройство не найдено", central);
    text->setStyleSheet("font-family: Roboto; font-size: 20px; font-weight: 500; line-height: 24px; text-align: left;");
    text->setGeometry(60, 0, 240, 230);
    auto *picture = new QLabel(central);
    picture->setPixmap(QPixmap(":/images/error.png"));
    picture->setGeometry(337, 13, 203, 204);
    auto *helpIcon = new QLabel(central);
    helpIcon->setPixmap(QPixmap(":/images/help.png"));
    helpIcon->setGeometry(200, 232, 16, 16);
    auto *link = new QLabel("<a style='font-family: Noto Sans; font-size: 14px; font-weight: 600; line-height: 22px; "
                            "text-align: left; color: #0986E2; text-decoration: none;' "
                            "href='https://support.ternil.ru/hc/ru/articles/4413442277138'>Помощь в подключении</a>",
                            central);
    link->setGeometry(220, 230, 200, 20);
    w.setWindowIcon(QIcon(QPixmap(":/images/logo.png")));

    FirstPaintProbe probe;
    w.installEventFilter(&probe);
    w.setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint);
    w.show();
    return a.exec();
}
