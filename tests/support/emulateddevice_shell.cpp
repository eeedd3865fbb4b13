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

const QString vpnOpName = QStringLiteral("ACTIVATE_VPN");
const QStringList vpnModeNames = { "allow", "ignore", "deny", "default" };  // as VpnOpMode, after Unset

// Android's TimeUtils.formatDuration, as "appops get" writes the times: "+4m12s345ms".
QByteArray androidDuration(qint64 ms)
{
    if (ms <= 0)
        return "0";
    const qint64 fields[] = { ms / 86400000, ms / 3600000 % 24, ms / 60000 % 60, ms / 1000 % 60 };
    const char units[] = { 'd', 'h', 'm', 's' };
    QByteArray text = "+";
    for (int i = 0; i < 4; ++i) {
        if (text.size() > 1 || fields[i] > 0)
            text += QByteArray::number(fields[i]) + units[i];
    }
    return text + QByteArray::number(ms % 1000) + "ms";
}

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
            if (!on || vpnPrepared())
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
    if (words.size() >= 2 && words[0] == "appops" && appOpsCommand)
        return runAppOps(words);
    // Unset keys read "null", as the always-on ones do until the user first sets them.
    if (words.size() == 4 && words[0] == "settings" && words[1] == "get" && words[2] == "secure") {
        QByteArray value = "null";
        if (words[3] == "always_on_vpn_app" && !alwaysOnVpnApp.isEmpty())
            value = alwaysOnVpnApp.toUtf8();
        else if (words[3] == "always_on_vpn_lockdown" && alwaysOnVpnLockdown >= 0)
            value = QByteArray::number(alwaysOnVpnLockdown);
        return { value + "\n", {}, 0 };
    }
    return { {}, "/system/bin/sh: " + words.value(0).toUtf8() + ": not found\n", 127 };
}

// "appops get|set PACKAGE OP [MODE]" as AOSP's AppOpsService.Shell answers it (what "cmd appops"
// runs since 8.0), for the one op it knows; errors exit with 255 (the shell command's -1).
EmulatedDevice::ShellResult EmulatedDevice::runAppOps(const QStringList &words)
{
    const QString &verb = words[1];
    const QString package = words.value(2);
    const QString op = words.value(3);
    if (verb != "get" && verb != "set")
        return { "Unknown command: " + verb.toUtf8() + "\n", {}, 255 };
    if (package.isEmpty())
        return { {}, "Error: Package name not specified.\n", 255 };
    if (op.isEmpty() && verb == "set")
        return { {}, "Error: Operation not specified.\n", 255 };
    if (!op.isEmpty() && op != vpnOpName)
        return { {}, "Error: Unknown operation string: " + op.toUtf8() + "\n", 255 };
    if (package != appPackage || !appInstalled)
        return { {}, "Error: No UID for " + package.toUtf8() + " in user 0\n", 255 };
    if (!shellMayManageAppOps) {
        return { {}, "\nException occurred while executing '" + verb.toUtf8() + "':\njava.lang.SecurityException: "
                     "uid 2000 does not have android.permission.MANAGE_APP_OPS_MODES.\n\tat android.app.ContextImpl"
                     ".enforce(ContextImpl.java:2138)\n\tat android.app.ContextImpl.enforcePermission(ContextImpl"
                     ".java:2150)\n", 255 };
    }
    if (verb == "get") {
        if (vpnOp == VpnOpMode::Unset)
            return { "No operations.\nDefault mode: ignore\n", {}, 0 };
        QByteArray line = vpnOpName.toUtf8() + ": " + vpnModeNames.at(int(vpnOp) - 1).toUtf8();
        if (vpnAccessTime.isValid())
            line += "; time=" + androidDuration(vpnAccessTime.elapsed()) + " ago";
        if (vpnRejectTime.isValid())
            line += "; rejectTime=" + androidDuration(vpnRejectTime.elapsed()) + " ago";
        return { line + "\n", {}, 0 };
    }
    const QString mode = words.value(4);
    if (mode.isEmpty())
        return { {}, "Error: Mode not specified.\n", 255 };
    if (!vpnModeNames.contains(mode))
        return { {}, "Error: Mode " + mode.toUtf8() + " is not valid\n", 255 };
    vpnOp = VpnOpMode(vpnModeNames.indexOf(mode) + 1);
    // AppOpsService drops an op set to its default mode that holds no times.
    if (vpnOp == VpnOpMode::Ignore && !vpnAccessTime.isValid() && !vpnRejectTime.isValid())
        vpnOp = VpnOpMode::Unset;
    return {};
}

// What Android does with the app's VPN at a START (AOSP's Vpn.prepare and the app's
// VpnService.prepare): true when its tunnel comes up without asking anyone.
bool EmulatedDevice::vpnPrepared()
{
    // Another app's always-on VPN is never replaced: nothing is noted, nothing shown.
    if (!alwaysOnVpnApp.isEmpty() && alwaysOnVpnApp != appPackage)
        return false;
    if (vpnOp == VpnOpMode::Allow) {
        vpnAccessTime.start();
        return true;
    }
    if (vpnOp == VpnOpMode::Unset)
        vpnOp = VpnOpMode::Ignore;
    vpnRejectTime.start();
    consentDialog = true;
    return false;
}

void EmulatedDevice::setVpnConsent(VpnOpMode mode)
{
    vpnOp = mode;
    vpnAccessTime.invalidate();
    vpnRejectTime.invalidate();
}

bool EmulatedDevice::tapConsentOk()
{
    if (!consentDialog)
        return false;
    consentDialog = false;
    vpnOp = VpnOpMode::Allow;
    QMetaObject::invokeMethod(this, [this] { emit tunnelAppSwitched(true); }, Qt::QueuedConnection);
    return true;
}

void EmulatedDevice::setAlwaysOnVpn(const QString &package, bool lockdown)
{
    alwaysOnVpnApp = package;
    alwaysOnVpnLockdown = package.isEmpty() ? -1 : int(lockdown);
}
