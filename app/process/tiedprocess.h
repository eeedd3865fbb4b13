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

    // start() and waitForStarted(), with one more start where that is what ties the child.
    bool startTied(const QString &program, const QStringList &arguments);

protected:
    void setupChildProcess() override;

private:
    qint64 parentId = 0;
    // Windows: the child's process and thread handles while it waits to be put in the job.
    void *suspended = nullptr;
    // Windows: the child, refused by the job, is started again, breaking away from this
    // program's own job.
    bool startAgain = false;
};

#endif // TIEDPROCESS_H
