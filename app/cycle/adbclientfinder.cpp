#include "cycle/adbclientfinder.h"

#include "process/adboutput.h"
#include "process/portowner.h"
#include "process/processhelper.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>

namespace {

// A holder that the system does not name (another user's server) is looked up again this
// seldom: each full look reads the connection table and every process's descriptors.
const int unnamedHolderLookInterval = 10000;
// `adb version` answers at once, without its server; a file that hangs is given this long, once.
const int versionTimeout = 2000;
const int killTimeout = 5000;
// Files whose version is remembered; past that, all are forgotten at once.
const int rememberedVersions = 16;

bool sameFile(const QString &one, const QString &other)
{
    return !one.isEmpty() && QFileInfo::exists(other) && QFileInfo(one) == QFileInfo(other);
}

} // namespace

AdbClientFinder::AdbClientFinder(const QString &ourProgram, QObject *parent)
    : QObject(parent)
    , ourProgram(ourProgram)
{
    ownVersion.setWorkingDirectory(QStandardPaths::writableLocation(QStandardPaths::TempLocation));
    connect(&ownVersion, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
            this, &AdbClientFinder::readOwnVersion);
    connect(&ownVersion, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            readOwnVersion(-1, QProcess::CrashExit);
    });
}

AdbClientFinder::~AdbClientFinder()
{
    ownVersion.disconnect(this);
    if (ownVersion.state() != QProcess::NotRunning) {
        ownVersion.kill();
        ownVersion.waitForFinished(killTimeout);
    }
}

QString AdbClientFinder::choose()
{
    lookAtPort();
    AdbChoiceFacts facts;
    facts.ourProgram = ourProgram;
    facts.ownerProgram = holderProgram;
    facts.ownerIsOurs = sameFile(holderProgram, ourProgram);
    // Only another adb's client is ever asked for its version, and ours only beside it.
    if (isAdbProgram(holderProgram) && !facts.ownerIsOurs) {
        facts.cannotRun = ProcessHelper::whyNotRunnable(holderProgram, false);
        if (facts.cannotRun.isEmpty()) {
            const Version theirs = versionOf(holderProgram);
            facts.ownerVersion = theirs.number;
            facts.cannotRun = theirs.failure;
            if (theirs.number && ProcessHelper::whyNotRunnable(ourProgram, true).isEmpty())
                facts.ourVersion = versionOf(ourProgram).number;
        }
    }
    const AdbChoice choice = chooseAdb(facts);
    // In a fight the port changes hands at every check: each refusal is told once.
    if (!choice.refusal.isEmpty()) {
        const QString refusal = QStringLiteral("adb другой программы не может обслуживать: %1 — %2")
                                        .arg(QDir::toNativeSeparators(holderProgram), choice.refusal);
        if (refusal != toldRefusal)
            emit changed(refusal);
        toldRefusal = refusal;
    }
    if (isAdbProgram(holderProgram) && !facts.ownerIsOurs && choice.program != holderProgram)
        emit otherAdbInTheWay(holderProgram);
    const bool programChanged = choice.program != current.program;
    current = choice;
    if (programChanged)
        tellProgram();
    return current.program;
}

// Cheap while the holder found before still runs its program and someone still listens.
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
    const PortOwner owner = PortOwner::find(port, holderPid);
    sinceLook.start();
    held = owner.isHeld();
    holderPid = owner.processId();
    // Only a whole path can be checked and run; a bare file name (Windows, another user's
    // process) is no program of ours to start.
    holderProgram = QFileInfo(owner.executable()).isAbsolute() ? owner.executable() : QString();
}

const AdbClientFinder::Version *AdbClientFinder::knownVersion(const QString &path) const
{
    const auto known = versions.constFind(path);
    if (known == versions.constEnd())
        return nullptr;
    const QFileInfo file(path);
    return known->size == file.size() && known->modified == file.lastModified() ? &*known : nullptr;
}

AdbClientFinder::Version AdbClientFinder::versionOf(const QString &path)
{
    if (const Version *known = knownVersion(path))
        return *known;
    const QFileInfo file(path);
    Version version;
    version.size = file.size();
    version.modified = file.lastModified();
    QProcess adb;
    adb.setWorkingDirectory(QStandardPaths::writableLocation(QStandardPaths::TempLocation));
    adb.start(path, { QStringLiteral("version") }, QIODevice::ReadOnly);
    if (!adb.waitForStarted(versionTimeout)) {
        version.failure = QStringLiteral("не запускается");
    } else if (!adb.waitForFinished(versionTimeout)) {
        version.failure = QStringLiteral("не ответил на adb version за %1 с").arg(versionTimeout / 1000);
    } else {
        const QString output = QString::fromLocal8Bit(adb.readAllStandardOutput());
        version.number = adb.exitStatus() == QProcess::NormalExit && adb.exitCode() == 0 ? adbVersionFromText(output) : 0;
        version.firstLine = output.section(QLatin1Char('\n'), 0, 0).trimmed();
        if (!version.number)
            version.failure = QStringLiteral("не ответил на adb version");
    }
    if (adb.state() != QProcess::NotRunning) {
        adb.kill();
        adb.waitForFinished(killTimeout);
    }
    remember(path, version);
    return version;
}

void AdbClientFinder::remember(const QString &path, const Version &version)
{
    if (versions.size() >= rememberedVersions)
        versions.clear();
    versions.insert(path, version);
}

void AdbClientFinder::tellProgram()
{
    const Version *version = knownVersion(current.program);
    // Our own is asked in the background: the first check must not wait for it.
    if (!version && current.program == ourProgram) {
        if (ownVersion.state() == QProcess::NotRunning) {
            ownVersion.start(ourProgram, { QStringLiteral("version") }, QIODevice::ReadOnly);
            const qint64 started = ownVersion.processId();
            QTimer::singleShot(versionTimeout, &ownVersion, [this, started] {
                if (started && ownVersion.processId() == started)
                    ownVersion.kill();
            });
        }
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

void AdbClientFinder::readOwnVersion(int exitCode, QProcess::ExitStatus exitStatus)
{
    const QFileInfo file(ourProgram);
    Version version;
    version.size = file.size();
    version.modified = file.lastModified();
    const QString output = QString::fromLocal8Bit(ownVersion.readAllStandardOutput());
    version.number = exitStatus == QProcess::NormalExit && exitCode == 0 ? adbVersionFromText(output) : 0;
    version.firstLine = version.number ? output.section(QLatin1Char('\n'), 0, 0).trimmed() : QString();
    if (!version.number)
        version.failure = QStringLiteral("не ответил на adb version");
    remember(ourProgram, version);
    if (current.program == ourProgram)
        tellServing(version.firstLine);
}
