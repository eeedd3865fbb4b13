// The reference for the program's start-up: its own Designer form, with the texts, styles and
// pictures that the window sets on it, shown as the program shows it; and nothing else: no
// single-instance claim, log, tray icon, supervisor or tool. What the program takes beyond
// this is what it does besides building its window before that window is on screen.
#include "firstpaintprobe.h"
#include "ui/scaledpicture.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QIcon>
#include <QMainWindow>
#include <QPixmap>

int main(int argc, char *argv[])
{
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication a(argc, argv);
    QMainWindow w;
    Ui::MainWindow ui;
    ui.setupUi(&w);
    w.setWindowTitle("Тернил.Интернет v5.0.1");
    w.setWindowIcon(QIcon(QPixmap(":/images/logo.png")));
    // At the screen's ratio, as the window draws them.
    ui.icon_help->setPixmap(scaledPicture(":/images/help.png", w.devicePixelRatioF()));
    ui.text_label->setStyleSheet("font-family: Roboto; font-size: 20px; font-weight: 500; "
                                 "line-height: 24px; text-align: left;");
    ui.text_label->setWordWrap(true);
    ui.text_label->setMinimumWidth(260);
    ui.text_help->setText(QString("<a style='font-family: Noto Sans; font-size: 14px; font-weight: 600; "
                                  "line-height: 22px; text-align: left; color: #0986E2; "
                                  "text-decoration: none;' href='%1'>Помощь в подключении</a>")
                                  .arg(ui.text_help->toolTip()));
    ui.text_help->setTextFormat(Qt::RichText);
    ui.text_help->setTextInteractionFlags(Qt::TextBrowserInteraction);
    ui.text_help->setOpenExternalLinks(true);
    ui.icon_label->setPixmap(scaledPicture(":/images/connect.png", w.devicePixelRatioF()));
    ui.text_label->setText("Настройка устройства...");

    FirstPaintProbe probe;
    w.installEventFilter(&probe);
    w.setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint);
    w.show();
    return a.exec();
}
