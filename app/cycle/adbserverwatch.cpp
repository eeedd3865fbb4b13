#include "cycle/adbserverwatch.h"

#include "cycle/adbchoice.h"
#include "process/adboutput.h"
#include "process/portowner.h"

#include <QStandardPaths>

namespace {

// Another program's adb kills ours again within seconds; until this long after its last
// kill the fight stays on screen.
const int fightMemory = 10000;
// The other adb's server holds the port only between two kills: looked for this often, this many times.
const int watchInterval = 100;
const int watchLooks = 30;

} // namespace

AdbServerWatch::AdbServerWatch(QObject *parent)
    : QObject(parent)
{
    watch.setInterval(watchInterval);
    connect(&watch, &QTimer::timeout, this, &AdbServerWatch::lookForOtherAdb);
}

void AdbServerWatch::noteListRun(int exitCode, QProcess::ExitStatus exitStatus, const QString &error)
{
    const bool failed = exitCode != 0 || exitStatus != QProcess::NormalExit;
    const AdbError known = failed ? adbErrorFromText(error) : AdbError::Unknown;
    // Only then is the server port looked at: a hung run, or adb's word for a stranger.
    stranger.clear();
    if (known == AdbError::ServerPortHeld || (failed && exitStatus != QProcess::NormalExit)) {
        const PortOwner owner = PortOwner::find(adbServerPort());
        // Any program named adb counts as adb: only a stranger is named as the port's holder.
        if (owner.isHeld() && !isAdbProgram(owner.executable()))
            stranger = owner.displayName();
    }
}

void AdbServerWatch::noteAdbError(const QString &error)
{
    if (adbErrorFromText(error) != AdbError::OtherServerVersion)
        return;
    sinceFight.start();
    if (otherAdb.isEmpty())
        watch.start();
}

bool AdbServerWatch::fightSeen() const
{
    return sinceFight.isValid() && sinceFight.elapsed() < fightMemory;
}

void AdbServerWatch::noteOtherAdb(const QString &program)
{
    const QString name = PortOwner::folderAndNameOf(program);
    if (name == otherAdb)
        return;
    otherAdb = name;
    emit otherAdbNamed();
}

// The other adb's server holds the port only until ours is started again: caught in between.
void AdbServerWatch::lookForOtherAdb()
{
    const QString ourAdb = QStandardPaths::writableLocation(QStandardPaths::TempLocation) + "/adb.exe";
    const PortOwner owner = PortOwner::find(adbServerPort());
    if (owner.isHeld() && !owner.executable().isEmpty() && !owner.runs(ourAdb))
        noteOtherAdb(owner.executable());
    if (!otherAdb.isEmpty() || ++looks >= watchLooks) {
        looks = 0;
        watch.stop();
    }
}
