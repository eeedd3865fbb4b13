#ifndef TIEDPROCESS_H
#define TIEDPROCESS_H

#include <QProcess>

// A child process that ends with this program, however this program ends: on Linux
// the child asks for SIGKILL at its parent's death; on Windows it runs in a job object
// that the system ends when this program's last handle to it closes, which it does
// at the program's end, crash and Task Manager included.
class TiedProcess : public QProcess
{
    Q_OBJECT

public:
    explicit TiedProcess(QObject *parent = nullptr);

    // start() and waitForStarted(), with one more start where that is what ties the child,
    // and one untied where the tied one cannot start.
    bool startTied(const QString &program, const QStringList &arguments);

protected:
    void setupChildProcess() override;

private:
    qint64 parentId = 0;
    // Windows: the child's process and thread handles while it waits to be put in the job.
    void *suspended = nullptr;
    // Windows: how this start goes. A child that the job refuses is started again, breaking
    // away from the job that this program runs in; where that job, or one around it, forbids
    // breaking away, it runs untied.
    enum class Attempt { Tied, BreakingAway, Untied };
    Attempt attempt = Attempt::Tied;
    // Windows: the child was ended before it ran, to be started again.
    bool startAgain = false;
};

#endif // TIEDPROCESS_H
