#include "cycle/adbserverwatch.h"

#include "cycle/adbchoice.h"
#include "process/adboutput.h"
#include "process/portowner.h"
#include "process/tooldeployment.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>

namespace {

// Another program's adb kills ours again within seconds; until this long after its last
// kill the fight stays on screen.
const int fightMemory = 10000;
// The other adb's server holds the port only between two kills: looked for this often, this many times.
const int watchInterval = 100;
const int watchLooks = 30;
// A server answers host:version at once; one that does not is named nothing.
const int versionAnswerMs = 1000;

} // namespace

void AdbFight::noteKill(const QString &error, qint64 now)
{
    // A new fight's holder is one seen just before it, after any earlier fight had ended.
    const bool recent = holderNotedAt >= now - fightMemory
            && (lastKill < 0 || holderNotedAt >= lastKill + fightMemory);
    if (!seen(now) && !recent) {
        holder.clear();
        holderVersion = 0;
    }
    lastKill = now;
    static const QRegularExpression client(QStringLiteral("this client \\((\\d+)\\)"));
    const QRegularExpressionMatch match = client.match(error);
    if (match.hasMatch())
        ourVersion = match.captured(1).toInt();
}

void AdbFight::noteHolder(const QString &name, int serverVersion, qint64 now)
{
    if (serverVersion == 0)
        return;
    holder = name;
    holderVersion = serverVersion;
    holderNotedAt = now;
}

bool AdbFight::seen(qint64 now) const
{
    return lastKill >= 0 && now - lastKill < fightMemory;
}

QString AdbFight::name(qint64 now) const
{
    return seen(now) && ourVersion && holderVersion && holderVersion != ourVersion ? holder : QString();
}

AdbServerWatch::AdbServerWatch(QObject *parent)
    : QObject(parent)
{
    clock.start();
    watch.setInterval(watchInterval);
    askBound.setSingleShot(true);
    connect(&askBound, &QTimer::timeout, this, [this] {
        if (asking)
            endAsking(0);
    });
    connect(&watch, &QTimer::timeout, this, &AdbServerWatch::lookForOtherAdb);
}

void AdbServerWatch::noteKill(const QString &line)
{
    fight.noteKill(line, clock.elapsed());
    if (otherAdbName().isEmpty())
        watch.start();
}

bool AdbServerWatch::fightSeen() const
{
    return fight.seen(clock.elapsed());
}

QString AdbServerWatch::otherAdbName() const
{
    return fight.name(clock.elapsed());
}

void AdbServerWatch::noteOtherAdb(const QString &program)
{
    const PortOwner owner = PortOwner::find(adbServerPort());
    if (owner.runs(program))
        askVersion(program, owner.processId());
}

// The other adb's server holds the port only until ours is started again: caught in between.
void AdbServerWatch::lookForOtherAdb()
{
    const QString ourAdb = deployedToolPath(QStringLiteral("adb.exe"));
    const PortOwner owner = PortOwner::find(adbServerPort());
    if (owner.isHeld() && !owner.executable().isEmpty() && !owner.runs(ourAdb))
        askVersion(owner.executable(), owner.processId());
    if (!otherAdbName().isEmpty() || ++looks >= watchLooks) {
        looks = 0;
        watch.stop();
    }
}

void AdbServerWatch::askVersion(const QString &program, qint64 processId)
{
    if (asking && askedProcess == processId && askedProgram == program)
        return;
    if (asking)
        endAsking(0);
    askedProgram = program;
    askedProcess = processId;
    reply.clear();
    asking = new QTcpSocket(this);
    connect(asking, &QTcpSocket::connected, this, [this] { asking->write("000chost:version"); });
    connect(asking, &QTcpSocket::readyRead, this, &AdbServerWatch::readVersion);
    connect(asking, &QTcpSocket::errorOccurred, this, [this] { endAsking(0); });
    askBound.start(versionAnswerMs);
    asking->connectToHost(QHostAddress::LocalHost, adbServerPort());
}

// "OKAY", four hex digits of length and four of the version.
void AdbServerWatch::readVersion()
{
    reply += asking->readAll();
    if (reply.size() < 12)
        return;
    bool known = false;
    const int version = reply.startsWith("OKAY") ? reply.mid(8, 4).toInt(&known, 16) : 0;
    endAsking(known ? version : 0);
}

void AdbServerWatch::endAsking(int version)
{
    askBound.stop();
    asking->disconnect(this);
    asking->abort();
    asking->deleteLater();
    asking = nullptr;
    // The answer is the named program's only while that program still holds the port.
    if (!version || !PortOwner::find(adbServerPort(), askedProcess).runs(askedProgram))
        return;
    const QString before = otherAdbName();
    fight.noteHolder(PortOwner::folderAndNameOf(askedProgram), version, clock.elapsed());
    if (otherAdbName() != before)
        emit otherAdbNamed();
}
