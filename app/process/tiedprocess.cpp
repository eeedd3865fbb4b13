#include "tiedprocess.h"

#include <QCoreApplication>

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
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            ::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        }
        return created;
    }();
    return job;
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
        suspended = arguments->processInformation;
    });
    // Qt emits this from start() itself, right after CreateProcess.
    connect(this, &QProcess::started, this, [this] {
        const auto *child = static_cast<PROCESS_INFORMATION *>(suspended);
        suspended = nullptr;
        if (!child)
            return;
        // Should the job refuse it (Windows 7 with this program in another job), the
        // child runs untied rather than not at all.
        if (const HANDLE job = programJob())
            ::AssignProcessToJobObject(job, child->hProcess);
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
