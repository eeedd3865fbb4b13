#include "cycle/vpnconsent.h"

#include "cycle/clientstart.h"

#include <QRegularExpression>

namespace {

QStringList linesOf(const QString &output, const QString &error)
{
    QStringList lines;
    for (const QString &line : (output + QLatin1Char('\n') + error).split(QLatin1Char('\n')))
        lines << line.trimmed();
    return lines;
}

// adb's own errors ("error: device offline", "error: closed") begin in lower case; Android's
// shell commands write "Error:".
bool adbFailed(const QStringList &lines)
{
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("error:")))
            return true;
    }
    return false;
}

// The shell may not manage app-ops (a vendor took MANAGE_APP_OPS_MODES away), or this Android
// has no such command or op: "cmd appops" since 8.0, the "appops" program before.
bool cannotManage(const QString &text)
{
    static const QLatin1String words[] = {
        QLatin1String("SecurityException"), QLatin1String("Security exception"),
        QLatin1String("Permission Denial"), QLatin1String("Unknown operation string"),
        QLatin1String("Unknown command"), QLatin1String("appops: not found"),
        QLatin1String("appops: inaccessible or not found"), QLatin1String("Can't find service: appops"),
    };
    for (const QLatin1String &word : words) {
        if (text.contains(word))
            return true;
    }
    return false;
}

// Android's names of the app-op modes (AppOpsManager.MODE_NAMES).
bool isModeName(const QString &word)
{
    return word == QLatin1String("allow") || word == QLatin1String("ignore") || word == QLatin1String("deny")
            || word == QLatin1String("default") || word == QLatin1String("foreground");
}

// "ACTIVATE_VPN: allow; time=+4m12s345ms ago; rejectTime=… ago; duration=…" or "… (running)":
// the mode, or an empty string when the line is not one for our op.
QString opModeOf(const QString &line)
{
    const QString head = vpnConsentOp + QLatin1String(": ");
    if (!line.startsWith(head))
        return QString();
    const QString rest = line.mid(head.size());
    static const QRegularExpression modeAndAfter(QStringLiteral("^([a-z]+)($|;| \\()"));
    const QRegularExpressionMatch match = modeAndAfter.match(rest);
    return match.hasMatch() && isModeName(match.captured(1)) ? match.captured(1) : QString();
}

// One line of "settings get": the raw shell mixes the streams, so any second line is an error's.
bool settingValue(bool endedNormally, const QString &output, const QString &error, QString *value)
{
    if (!endedNormally || !error.trimmed().isEmpty())
        return false;
    const QString text = output.trimmed();
    if (text.contains(QLatin1Char('\n')))
        return false;
    *value = text;
    return true;
}

} // namespace

QStringList vpnConsentQuery()
{
    return { QStringLiteral("appops"), QStringLiteral("get"), tunnelAppPackage, vpnConsentOp };
}

QStringList vpnConsentGrant()
{
    return { QStringLiteral("appops"), QStringLiteral("set"), tunnelAppPackage, vpnConsentOp, QStringLiteral("allow") };
}

QStringList alwaysOnVpnQuery()
{
    return { QStringLiteral("settings"), QStringLiteral("get"), QStringLiteral("secure"),
             QStringLiteral("always_on_vpn_app") };
}

QStringList alwaysOnLockdownQuery()
{
    return { QStringLiteral("settings"), QStringLiteral("get"), QStringLiteral("secure"),
             QStringLiteral("always_on_vpn_lockdown") };
}

VpnConsent vpnConsentFrom(bool endedNormally, const QString &output, const QString &error)
{
    const QStringList lines = linesOf(output, error);
    if (!endedNormally || adbFailed(lines))
        return VpnConsent::Unknown;
    if (cannotManage(output) || cannotManage(error))
        return VpnConsent::NoRight;
    // Every line must be one of the answer's: a word not known may be an error ("Error: No UID
    // for …" when the app is missing) or a change of form that this reading would get wrong.
    const QLatin1String uidPrefix("Uid mode: ");
    const QLatin1String defaultPrefix("Default mode: ");
    QString uidMode;
    QString packageMode;
    QString defaultMode;
    bool noOperations = false;
    for (const QString &line : lines) {
        if (line.isEmpty())
            continue;
        if (line.startsWith(uidPrefix) && !opModeOf(line.mid(uidPrefix.size())).isEmpty())
            uidMode = opModeOf(line.mid(uidPrefix.size()));
        else if (!opModeOf(line).isEmpty())
            packageMode = opModeOf(line);
        else if (line == QLatin1String("No operations."))
            noOperations = true;
        else if (line.startsWith(defaultPrefix) && isModeName(line.mid(defaultPrefix.size())))
            defaultMode = line.mid(defaultPrefix.size());
        else
            return VpnConsent::Unknown;
    }
    // Either the op's lines or "No operations.": neither, or both, is no answer of Android's.
    if (noOperations == (!uidMode.isEmpty() || !packageMode.isEmpty()))
        return VpnConsent::Unknown;
    // Android checks the uid's mode first, then the package's, then the op's default: "ignore"
    // for this op, which builds before 10 do not print.
    const QString mode = !uidMode.isEmpty() ? uidMode : !packageMode.isEmpty() ? packageMode : defaultMode;
    return mode == QLatin1String("allow") ? VpnConsent::Allowed : VpnConsent::NotAllowed;
}

ConsentGrant consentGrantFrom(bool endedNormally, const QString &output, const QString &error)
{
    if (!endedNormally || adbFailed(linesOf(output, error)))
        return ConsentGrant::Unknown;
    if (cannotManage(output) || cannotManage(error))
        return ConsentGrant::Refused;
    return output.trimmed().isEmpty() && error.trimmed().isEmpty() ? ConsentGrant::Given : ConsentGrant::Unknown;
}

AlwaysOnVpn alwaysOnVpnFrom(bool endedNormally, const QString &output, const QString &error)
{
    QString value;
    if (!settingValue(endedNormally, output, error, &value))
        return {};
    if (value.isEmpty() || value == QLatin1String("null"))
        return { AlwaysOnVpn::None, QString() };
    // Only a package's name passes: it goes into the log and the window.
    static const QRegularExpression packageName(QStringLiteral("^[A-Za-z][A-Za-z0-9_]*(\\.[A-Za-z][A-Za-z0-9_]*)+$"));
    if (!packageName.match(value).hasMatch())
        return {};
    return { AlwaysOnVpn::Named, value };
}

VpnLockdown vpnLockdownFrom(bool endedNormally, const QString &output, const QString &error)
{
    QString value;
    if (!settingValue(endedNormally, output, error, &value))
        return VpnLockdown::Unknown;
    if (value == QLatin1String("1"))
        return VpnLockdown::On;
    // Never set is "null": Android reads that as off.
    if (value == QLatin1String("0") || value == QLatin1String("null") || value.isEmpty())
        return VpnLockdown::Off;
    return VpnLockdown::Unknown;
}
