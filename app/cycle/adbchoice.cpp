#include "cycle/adbchoice.h"

#include <QFileInfo>
#include <QRegularExpression>

AdbChoice chooseAdb(const AdbChoiceFacts &facts)
{
    const AdbChoice ours { facts.ourProgram, QString() };
    // A free port, a stranger (named as today) or a holder whose file the system does not
    // tell (another user's): our client, as before.
    if (facts.ownerProgram.isEmpty() || !isAdbProgram(facts.ownerProgram) || facts.ownerIsOurs)
        return ours;
    if (!facts.cannotRun.isEmpty())
        return { facts.ourProgram, facts.cannotRun };
    if (facts.ownerVersion == 0)
        return { facts.ourProgram, QStringLiteral("не отвечает на adb version") };
    // Ours is silent: the holder's own client at least never kills its server.
    if (facts.ourSilent && facts.ownerVersion >= oldestAdbWithReverse)
        return { facts.ownerProgram, QString() };
    // Ours does not run: nothing to compare, and the window says so as before.
    if (facts.ourVersion == 0)
        return ours;
    // One version shares one server without a fight.
    if (facts.ownerVersion == facts.ourVersion)
        return ours;
    if (facts.ownerVersion < oldestAdbWithReverse)
        return { facts.ourProgram,
                 QStringLiteral("слишком старый, не знает adb reverse (версия 1.0.%1)").arg(facts.ownerVersion) };
    return { facts.ownerProgram, QString() };
}

int adbVersionFromText(const QString &versionOutput)
{
    static const QRegularExpression version(QStringLiteral("^Android Debug Bridge version 1\\.0\\.(\\d+)"));
    const QRegularExpressionMatch match = version.match(versionOutput.section(QLatin1Char('\n'), 0, 0).trimmed());
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

bool isAdbProgram(const QString &path)
{
    return QFileInfo(path).baseName().compare(QLatin1String("adb"), Qt::CaseInsensitive) == 0;
}

int versionRetryDelayMs(int failures)
{
    return failures <= 0 ? 0 : failures == 1 ? 5000 : failures == 2 ? 30000 : 180000;
}
