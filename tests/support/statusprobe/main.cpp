// The program's window, offscreen, watched from outside: prints every state it shows, a
// line each, and ends as «Выход» does once its standard input closes. Tests run it as
// a second user of the machine.

#include "product.h"

#include <QApplication>
#include <QLabel>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    Product window;
    const QLabel *text = window.findChild<QLabel *>(QStringLiteral("text_label"));
    if (!text)
        return 2;

    QString shown;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &app, [&] {
        if (text->text() == shown)
            return;
        shown = text->text();
        std::fputs(qPrintable(shown + QLatin1Char('\n')), stdout);
        std::fflush(stdout);
    });
    watch.start(20);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            app.quit();
    });
    return app.exec();
}
