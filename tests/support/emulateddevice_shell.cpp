// The device's shell service: the shell protocol v2 and the old raw stream, and the few
// commands that reach the terminal's tunnel app.

#include "emulateddevice.h"

#include <QtEndian>

namespace {

const QString appPackage = QStringLiteral("com.genymobile.gnirehtet");
const QString appReceiver = QStringLiteral("com.genymobile.gnirehtet/.GnirehtetControlReceiver");
const QString startAction = QStringLiteral("com.genymobile.gnirehtet.START");
const QString stopAction = QStringLiteral("com.genymobile.gnirehtet.STOP");

// The shell protocol's packet ids (adb's shell_protocol.h).
enum ShellPacket : char { kIdStdout = 1, kIdStderr = 2, kIdExit = 3 };

QByteArray packet(char id, const QByteArray &data)
{
    uchar length[4];
    qToLittleEndian<quint32>(quint32(data.size()), length);
    return id + QByteArray(reinterpret_cast<const char *>(length), 4) + data;
}

// The value after a flag of "am broadcast", or an empty string.
QString option(const QStringList &words, const QString &flag)
{
    const int at = words.indexOf(flag);
    return at >= 0 && at + 1 < words.size() ? words.at(at + 1) : QString();
}

} // namespace

// adb 29 asks for "shell,v2,[TERM=...,]raw:COMMAND" when the device lists shell_v2, and for
// "shell:COMMAND" otherwise; the raw stream carries stdout and stderr together and no exit code.
QByteArray EmulatedDevice::runShellService(const QString &destination)
{
    const int colon = destination.indexOf(':');
    const QStringList arguments = destination.left(colon).split(',').mid(1);
    const QString command = destination.mid(colon + 1);
    shellLog << command;
    const ShellResult result = runShellCommand(command);
    if (!arguments.contains(QStringLiteral("v2")))
        return result.out + result.err;
    QByteArray answer;
    if (!result.out.isEmpty())
        answer += packet(kIdStdout, result.out);
    if (!result.err.isEmpty())
        answer += packet(kIdStderr, result.err);
    return answer + packet(kIdExit, QByteArray(1, char(result.exitCode)));
}

// As Android answers: a broadcast is "completed" whether or not anything received it.
EmulatedDevice::ShellResult EmulatedDevice::runShellCommand(const QString &command)
{
    const QStringList words = command.split(' ', Qt::SkipEmptyParts);
    if (words.size() >= 2 && words[0] == "am" && words[1] == "broadcast") {
        const QString action = option(words, "-a");
        const QString component = option(words, "-n");
        QString intent = "act=" + action + " flg=0x400000";
        if (!component.isEmpty())
            intent += " cmp=" + component;
        if (appInstalled && component == appReceiver && (action == startAction || action == stopAction)) {
            const bool on = action == startAction;
            // Received once the broadcast is out, as the app's receiver runs after am returns.
            QMetaObject::invokeMethod(this, [this, on] { emit tunnelAppSwitched(on); }, Qt::QueuedConnection);
        }
        return { QString("Broadcasting: Intent { %1 }\nBroadcast completed: result=0\n").arg(intent).toUtf8(), {}, 0 };
    }
    if (words.size() == 3 && words[0] == "pm" && words[1] == "path") {
        if (appInstalled && words[2] == appPackage)
            return { "package:/data/app/com.genymobile.gnirehtet-1/base.apk\n", {}, 0 };
        return { {}, {}, 1 };
    }
    return { {}, "/system/bin/sh: " + words.value(0).toUtf8() + ": not found\n", 127 };
}
