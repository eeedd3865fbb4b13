// Starts the program given as its argument as a child, tied or, with "--untied", as a
// plain QProcess, prints the child's process id and waits to be ended from outside.
// tst_tiedprocess ends it in various ways and watches the child.

#include "process/tiedprocess.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    const bool untied = arguments.removeAll(QStringLiteral("--untied")) > 0;
    if (arguments.isEmpty())
        return 2;
    TiedProcess tied;
    QProcess plain;
    QProcess &child = untied ? plain : static_cast<QProcess &>(tied);
    const QString program = arguments.takeFirst();
    if (untied) {
        plain.start(program, arguments);
        if (!plain.waitForStarted())
            return 3;
    } else if (!tied.startTied(program, arguments)) {
        return 3;
    }
    std::printf("%lld\n", child.processId());
    std::fflush(stdout);
    // "exit" on standard input ends this process without ending the child first.
    char line[16];
    while (std::fgets(line, sizeof line, stdin)) {
        if (QByteArray(line).trimmed() == "exit")
            std::_Exit(0);
    }
    return app.exec();
}
