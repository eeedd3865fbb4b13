#ifndef SINGLEINSTANCE_H
#define SINGLEINSTANCE_H

#include "system/namedlock.h"

#include <QLocalServer>
#include <QObject>
#include <QString>

// One running copy per user and desktop session. The running copy holds a lock that the
// system releases when the copy ends, however it ends, and listens on a local socket; a
// later start finds the lock held, asks that copy through the socket to show its window,
// and steps back.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    explicit SingleInstance(const QString &name, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this is the copy that runs; false when the running copy has been asked to
    // show its window (or could not be reached) and this one must end.
    bool claim();
    // Opens the door for later starts. The lock alone decides which copy runs, so this may
    // wait until the window is up: a later start that comes first keeps knocking meanwhile.
    void listen();

signals:
    void showRequested();

private:
    bool askRunningCopyToShow();
    void acceptConnection();

    QString key;
    NamedLock lock;
    QLocalServer server;
};

#endif // SINGLEINSTANCE_H
