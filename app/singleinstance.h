#ifndef SINGLEINSTANCE_H
#define SINGLEINSTANCE_H

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

// One running copy per user and desktop session. The running copy holds a lock file in the
// temporary directory and listens on a local socket; a later start finds the lock held by a
// live process, asks that copy through the socket to show its window, and steps back.
// A copy killed without warning leaves a lock whose process is gone: that lock is stale
// and the next start takes it over.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    explicit SingleInstance(const QString &name, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this is the copy that runs; false when the running copy has been asked to
    // show its window (or could not be reached) and this one must end.
    bool claim();

signals:
    void showRequested();

private:
    QString lockPath() const;
    bool tryLock();
    bool askRunningCopyToShow();
    void acceptConnection();

    QString key;
    std::unique_ptr<QLockFile> lock;
    QLocalServer server;
};

#endif // SINGLEINSTANCE_H
