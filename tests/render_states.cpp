// Renders the main window in each of its three states to PNG files for the docs:
//     render_states OUTPUT_DIRECTORY
// Each state comes from the window's real checks, run against the stand-in adb that
// its tool bundle deploys into a private TMPDIR. Run it on a real display server
// (e.g. under xvfb-run) so that the pictures show the window as a desktop draws it.

#include "mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QLabel>
#include <QWindow>

#include <cstdio>

namespace {

struct State
{
    const char *fileName;
    const char *script;   // fakeadb.conf, see tests/support/fakeadb/main.cpp
    const char *text;     // what the status label must say, lest a wrong picture be saved
};

const State states[] = {
    // The device answers but its list never shows the rule: setup goes on.
    { "state-settingup.png", "reverse --list = exit:0\nrelay = hang\n", "Настройка устройства..." },
    { "state-notfound.png", "reverse --list = err:\"error: no devices/emulators found\\n\" exit:1\n",
      "Устройство не найдено" },
    // The first list is empty; once set up, the rule shows.
    { "state-connected.png",
      "reverse --list #1 = exit:0\n"
      "reverse --list = out:\"(reverse) localabstract:gnirehtet tcp:31416\\n\" exit:0\n"
      "relay = hang\n",
      "Интернет подключен" },
};

bool render(const State &state, const QDir &output)
{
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

    MainWindow window;
    window.show();
    // Let the window be mapped and laid out before it is drawn.
    QElapsedTimer waited;
    waited.start();
    while ((!window.windowHandle() || !window.windowHandle()->isExposed()) && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QCoreApplication::processEvents();

    const QLabel *status = window.findChild<QLabel *>("text_label");
    if (!status || status->text() != QString::fromUtf8(state.text)) {
        std::fprintf(stderr, "render_states: %s: the window does not show \"%s\"\n", state.fileName, state.text);
        return false;
    }

    const QString path = output.filePath(state.fileName);
    if (!window.grab().save(path, "PNG"))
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
    for (const State &state : states) {
        if (!render(state, output)) {
            std::fprintf(stderr, "render_states: cannot render %s\n", state.fileName);
            return 1;
        }
    }
    return 0;
}
