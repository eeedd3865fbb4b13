// The device's shell service: the shell protocol v2 and the old raw stream, and the few
// commands that reach the terminal's tunnel app.

#include "emulateddevice.h"

#include <QtEndian>

namespace {

const QString appPackage = QStringLiteral("com.genymobile.gnirehtet");
const QString appReceiver = QStringLiteral("com.genymobile.gnirehtet/.GnirehtetControlReceiver");
const QString appActivity = QStringLiteral("com.genymobile.gnirehtet/.GnirehtetActivity");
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

// As Android answers: a broadcast is "completed" whether or not anything received it; a
// missing activity is an error that "am" of some versions still exits 0 after.
EmulatedDevice::ShellResult EmulatedDevice::runShellCommand(const QString &command)
{
    const QStringList words = command.split(' ', Qt::SkipEmptyParts);
    const bool start = words.size() >= 2 && words[0] == "am" && words[1] == "start";
    if (words.size() >= 2 && words[0] == "am" && (words[1] == "broadcast" || start)) {
        const QString action = option(words, "-a");
        const QString component = option(words, "-n");
        const QString extras = option(words, "--esa") == "dnsServers" ? words.value(words.indexOf("--esa") + 2)
                                                                      : QString();
        QString intent = "act=" + action + (start ? "" : " flg=0x400000");
        if (!component.isEmpty())
            intent += " cmp=" + component;
        if (!extras.isEmpty())
            intent += " (has extras)";
        const bool appAction = action == startAction || action == stopAction;
        const bool v24 = appRelease == AppRelease::V2_5_1;
        const bool reaches = appInstalled && appAction && component == (start ? appActivity : appReceiver)
                && v24 == start;
        if (start && appInstalled && v24 && component == appActivity && !shellMayStartApp) {
            return { "Starting: Intent { " + intent.toUtf8() + " }\n",
                     "Exception occurred while executing 'start':\njava.lang.SecurityException: Permission Denial: "
                     "starting Intent { " + intent.toUtf8() + " } from null (pid=4242, uid=2000) requires "
                     "android.permission.WRITE_SECURE_SETTINGS\n\tat com.android.server.am.ActivityManagerService"
                     ".startActivityAsUser(ActivityManagerService.java:5312)\n", 255 };
        }
        if (reaches) {
            const bool on = action == startAction;
            if (on)
                appDnsServers = extras;
            // Received once am has returned, as the app's receiver and activity run after it.
            QMetaObject::invokeMethod(this, [this, on] { emit tunnelAppSwitched(on); }, Qt::QueuedConnection);
        }
        if (!start)
            return { QString("Broadcasting: Intent { %1 }\nBroadcast completed: result=0\n").arg(intent).toUtf8(), {}, 0 };
        const QByteArray starting = "Starting: Intent { " + intent.toUtf8() + " }\n";
        if (reaches)
            return { starting, {}, 0 };
        const QString full = QString(component).replace("/.", "/" + appPackage + ".");
        return { starting, "Error type 3\nError: Activity class {" + full.toUtf8() + "} does not exist.\n", 0 };
    }
    if (words.size() == 3 && words[0] == "dumpsys" && words[1] == "package" && words[2] == appPackage) {
        if (!appInstalled)
            return { "Unable to find package: " + appPackage.toUtf8() + "\n", {}, 0 };
        const bool v24 = appRelease == AppRelease::V2_5_1;
        return { QString("Packages:\n  Package [%1] (4f6c2a1):\n    userId=10123\n    versionCode=%2 minSdk=21 "
                         "targetSdk=30\n    versionName=%3\n")
                         .arg(appPackage, v24 ? "9" : "6", v24 ? "2.5.1" : "2.3").toUtf8(), {}, 0 };
    }
    if (words.size() == 3 && words[0] == "pm" && words[1] == "path") {
        if (appInstalled && words[2] == appPackage)
            return { "package:/data/app/com.genymobile.gnirehtet-1/base.apk\n", {}, 0 };
        return { {}, {}, 1 };
    }
    return { {}, "/system/bin/sh: " + words.value(0).toUtf8() + ": not found\n", 127 };
}
