#include "process/tiedprocess.h"

#include <QCoreApplication>
#include <QSignalBlocker>

#if defined(Q_OS_WIN)
#include <windows.h>
#elif defined(Q_OS_LINUX)
#include <sys/prctl.h>
#include <csignal>
#include <unistd.h>
#endif

#if defined(Q_OS_WIN)

namespace {

// Held, never closed, for the program's whole life; the system closes it at the end.
HANDLE programJob()
{
    static const HANDLE job = [] {
        const HANDLE created = ::CreateJobObjectW(nullptr, nullptr);
        if (created) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits {};
            // What a tied child starts leaves the job: the adb server that the device tracker
            // may start serves other programs too and outlives this one.
            limits.BasicLimitInformation.LimitFlags =
                    JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
            ::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        }
        return created;
    }();
    return job;
}

// Whether the job that this program itself runs in, if any, lets its children leave it.
bool ownJobAllowsBreakaway()
{
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits {};
    return ::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof limits, nullptr)
        && (limits.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_BREAKAWAY_OK);
}

} // namespace

TiedProcess::TiedProcess(QObject *parent)
    : QProcess(parent)
    , parentId(QCoreApplication::applicationPid())
{
    // Started suspended, the child runs no instruction before it is in the job, so
    // nothing it starts can escape.
    setCreateProcessArgumentsModifier([this](QProcess::CreateProcessArguments *arguments) {
        arguments->flags |= CREATE_SUSPENDED;
        if (attempt == Attempt::BreakingAway)
            arguments->flags |= CREATE_BREAKAWAY_FROM_JOB;
        suspended = arguments->processInformation;
    });
    // Qt emits this from start() itself, right after CreateProcess.
    connect(this, &QProcess::started, this, [this] {
        const auto *child = static_cast<PROCESS_INFORMATION *>(suspended);
        suspended = nullptr;
        if (!child)
            return;
        const HANDLE job = programJob();
        if (job && !::AssignProcessToJobObject(job, child->hProcess) && attempt == Attempt::Tied
            && ownJobAllowsBreakaway()) {
            // Windows 7 has no nested jobs, and a program started from Explorer runs in a job
            // of the system's, which the child inherits. That job lets children leave it:
            // this child ends before it runs, and startTied() starts it again outside.
            startAgain = true;
            ::TerminateProcess(child->hProcess, 1);
            return;
        }
        // Should the job still refuse it, the child runs untied rather than not at all.
        ::ResumeThread(child->hThread);
    });
}

void TiedProcess::setupChildProcess()
{
}

#else

TiedProcess::TiedProcess(QObject *parent)
    : QProcess(parent)
    , parentId(QCoreApplication::applicationPid())
{
}

// Runs in the child between fork and exec: only async-signal-safe calls.
void TiedProcess::setupChildProcess()
{
#if defined(Q_OS_LINUX)
    // The signal comes when the thread that forked ends; QProcess forks on the
    // thread that calls start(), here the main thread, which lives as long as the program.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the call above sends no signal: its child is re-parented.
    if (::getppid() != pid_t(parentId))
        ::_exit(127);
#endif
}

#endif

bool TiedProcess::startTied(const QString &program, const QStringList &arguments)
{
    attempt = Attempt::Tied;
    startAgain = false;
    start(program, arguments);
    if (!waitForStarted())
        return false;
    if (!startAgain)
        return true;
    // Ended before it ran (Windows, above): started once more, leaving this program's job.
    {
        // Whoever listens hears of the child that runs, not of this one's end.
        const QSignalBlocker quiet(this);
        // A child that has not gone leaves no room for another start: none is claimed.
        if (!waitForFinished(5000))
            return false;
    }
    startAgain = false;
    // A job around ours may forbid breaking away although ours allows it: then untied.
    for (const Attempt next : { Attempt::BreakingAway, Attempt::Untied }) {
        attempt = next;
        start(program, arguments);
        if (waitForStarted())
            return true;
    }
    return false;
}
