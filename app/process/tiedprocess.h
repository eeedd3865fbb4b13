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

protected:
    void setupChildProcess() override;

private:
    qint64 parentId = 0;
    // Windows: the child's process and thread handles while it waits to be put in the job.
    void *suspended = nullptr;
};

#endif // TIEDPROCESS_H
