#include "cycle/adbclientfinder.h"

#include "process/adboutput.h"
#include "process/portowner.h"
#include "process/processhelper.h"

#include <QDir>
#include <QFileInfo>

#include <utility>

namespace {

// A holder that the system does not name (another user's server) is looked up again this
// seldom: each full look reads the connection table and every process's descriptors.
const int unnamedHolderLookInterval = 10000;
// `adb version` answers at once, without its server, but a scanner may hold a fresh file for
// seconds; nothing waits for it meanwhile, and a file that hangs is killed after this.
const int versionTimeout = 10000;
// Files whose version is remembered; past that, all are forgotten at once.
const int rememberedVersions = 16;

bool sameFile(const QString &one, const QString &other)
{
    return !one.isEmpty() && QFileInfo::exists(other) && QFileInfo(one) == QFileInfo(other);
}

} // namespace

AdbClientFinder::AdbClientFinder(ProcessHelper &runner, QObject *parent)
    : QObject(parent)
    , runner(runner)
    , ourProgram(runner.deployedAdb())
{
}

std::optional<QString> AdbClientFinder::choose()
{
    choiceWaits = true;
    lookAtPort();
    AdbChoiceFacts facts;
    facts.ourProgram = ourProgram;
    facts.ownerProgram = holderProgram;
    facts.ownerIsOurs = sameFile(holderProgram, ourProgram);
    // Only another adb's client is ever asked for its version, and ours only beside it.
    // Until both have answered nothing runs: a client of ours would kill the other's server.
    if (isAdbProgram(holderProgram) && !facts.ownerIsOurs) {
        facts.cannotRun = ProcessHelper::whyNotRunnable(holderProgram, false);
        if (facts.cannotRun.isEmpty()) {
            const std::optional<int> theirs = versionFor(holderProgram, false, &facts.cannotRun);
            if (!theirs)
                return std::nullopt;
            facts.ownerVersion = *theirs;
            if (facts.ownerVersion && ProcessHelper::whyNotRunnable(ourProgram, true).isEmpty()) {
                QString silence;
                const std::optional<int> ours = versionFor(ourProgram, true, &silence);
                if (!ours)
                    return std::nullopt;
                facts.ourVersion = *ours;
                facts.ourSilent = facts.ourVersion == 0;
            }
        }
    }
    choiceWaits = false;
    const AdbChoice choice = chooseAdb(facts);
    // In a fight the port changes hands at every check: each refusal is told once.
    if (!choice.refusal.isEmpty()) {
        const QString refusal = QStringLiteral("adb другой программы не может обслуживать: %1 — %2")
                                        .arg(QDir::toNativeSeparators(holderProgram), choice.refusal);
        if (refusal != toldRefusal)
            emit changed(refusal);
        toldRefusal = refusal;
    }
    // A holder of our own version shares its server with our client: no fight to name, and
    // no look at the port's holder at every check.
    const bool sameVersion = facts.ownerVersion != 0 && facts.ownerVersion == facts.ourVersion;
    if (isAdbProgram(holderProgram) && !facts.ownerIsOurs && choice.program != holderProgram && !sameVersion)
        emit otherAdbInTheWay(holderProgram);
    const bool programChanged = choice.program != current.program;
    current = choice;
    if (programChanged)
        tellProgram();
    return current.program;
}

void AdbClientFinder::lookAtPort()
{
    const quint16 port = adbServerPort();
    bool stale = true;
    if (!sinceLook.isValid())
        stale = true;
    else if (!holderProgram.isEmpty())
        stale = PortOwner::executableOf(holderPid) != holderProgram || !PortOwner::isListenedOn(port);
    else if (!held)
        stale = PortOwner::isListenedOn(port);
    else
        stale = sinceLook.elapsed() >= unnamedHolderLookInterval || !PortOwner::isListenedOn(port);
    if (!stale)
        return;
    take(PortOwner::find(port, holderPid), false);
}

void AdbClientFinder::lookAgain(bool adbSaysStranger)
{
    take(PortOwner::find(adbServerPort(), holderPid), adbSaysStranger);
}

bool AdbClientFinder::otherAdbServes()
{
    lookAgain(false);
    return held && !sameFile(holderExecutable, ourProgram);
}

void AdbClientFinder::take(const PortOwner &owner, bool adbSaysStranger)
{
    sinceLook.start();
    held = owner.isHeld();
    holderPid = owner.processId();
    holderExecutable = owner.executable();
    // Only a whole path can be checked and run; a bare file name (Windows, another user's
    // process) is no program of ours to start.
    holderProgram = QFileInfo(owner.executable()).isAbsolute() ? owner.executable() : QString();
    // Any program named adb counts as adb: only a stranger is named as the port's holder.
    const bool named = !holderProgram.isEmpty() || adbSaysStranger;
    stranger = held && named && !isAdbProgram(holderExecutable) ? owner.displayName() : QString();
}

const AdbClientFinder::Version *AdbClientFinder::knownVersion(const QString &path) const
{
    const auto known = versions.constFind(path);
    if (known == versions.constEnd())
        return nullptr;
    const QFileInfo file(path);
    return known->size == file.size() && known->modified == file.lastModified() ? &*known : nullptr;
}

std::optional<int> AdbClientFinder::versionFor(const QString &path, bool deployed, QString *failure)
{
    if (const Version *known = knownVersion(path))
        return known->number;
    ask(path, deployed);
    // One failure may be a scanner holding a fresh file: the check waits for the retry.
    // A file that fails again counts as silent until it answers.
    const auto retry = retries.constFind(path);
    if (retry == retries.constEnd() || retry->failures < 2)
        return std::nullopt;
    *failure = retry->failure;
    return 0;
}

void AdbClientFinder::ask(const QString &path, bool deployed)
{
    const auto retry = retries.constFind(path);
    if (asking.contains(path)
            || (retry != retries.constEnd() && retry->since.elapsed() < versionRetryDelayMs(retry->failures)))
        return;
    asking.insert(path);
    runner.run(QStringLiteral("version ") + path, path, deployed, { QStringLiteral("version") }, versionTimeout,
               [this, path](const RunResult &result) { readVersion(path, result); });
}

void AdbClientFinder::readVersion(const QString &path, const RunResult &result)
{
    asking.remove(path);
    const QString output = QString::fromLocal8Bit(result.output);
    const int number = result.succeeded() ? adbVersionFromText(output) : 0;
    if (!number) {
        // A file just written is often held by a scanner for a moment: asked again later.
        Retry &retry = retries[path];
        ++retry.failures;
        retry.since.start();
        const int delay = versionRetryDelayMs(retry.failures);
        retry.failure = !result.started ? QStringLiteral("не запускается")
                                                  + (result.refusal.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(result.refusal))
                        : result.killed ? QStringLiteral("не ответил на adb version за %1 с").arg(versionTimeout / 1000)
                                        : QStringLiteral("не отвечает на adb version");
        emit changed(QStringLiteral("adb %1 %2; снова через %3 с")
                             .arg(QDir::toNativeSeparators(path), retry.failure).arg(delay / 1000));
        if (std::exchange(choiceWaits, false))
            emit answered();
        return;
    }
    retries.remove(path);
    const QFileInfo file(path);
    Version version;
    version.size = file.size();
    version.modified = file.lastModified();
    version.number = number;
    version.firstLine = output.section(QLatin1Char('\n'), 0, 0).trimmed();
    if (versions.size() >= rememberedVersions)
        versions.clear();
    versions.insert(path, version);
    if (path == ourProgram && current.program == ourProgram)
        tellServing(version.firstLine);
    if (std::exchange(choiceWaits, false))
        emit answered();
}

void AdbClientFinder::tellProgram()
{
    const Version *version = knownVersion(current.program);
    // Ours is asked in the background when nothing waits for it; its answer tells the line.
    if (!version && current.program == ourProgram) {
        ask(ourProgram, true);
        return;
    }
    tellServing(version ? version->firstLine : QString());
}

void AdbClientFinder::tellServing(const QString &versionLine)
{
    emit changed(QStringLiteral("adb: команды выполняет %1%2")
                         .arg(QDir::toNativeSeparators(current.program),
                              versionLine.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(versionLine)));
}
