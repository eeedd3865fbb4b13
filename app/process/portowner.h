#ifndef PORTOWNER_H
#define PORTOWNER_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

// Who listens on a TCP port of this machine, on a loopback address or on every address
// (IPv4 or IPv6), as the system's own tables tell: no connection is made, so a closed
// port is known at once on Windows too, and a listener is told apart by its process.
class PortOwner
{
public:
    // Looks the port up now. The likely process (the one that should hold it) is
    // looked at first, which on Linux spares reading every other process.
    static PortOwner find(quint16 port, qint64 likelyProcessId = 0);
    // Whether anyone listens on the port, without looking for the process: the cheap question.
    static bool isListenedOn(quint16 port);
    // The full path of the program a process runs; empty when it is gone or cannot be read.
    // Cheap: tells whether a listener found before still runs, without the tables.
    static QString executableOf(qint64 processId);

    bool isHeld() const { return held; }
    // 0 when the port is free, or when the listener belongs to another user and the
    // system does not tell its process (Linux without the rights to read it).
    qint64 processId() const { return pid; }
    // The full path of the listener's program; empty when it cannot be read.
    QString executable() const { return program; }
    // The listener's user, where the system tells it without the process.
    QString userName() const { return user; }
    // The program's file name for the window: "squatter.exe", or the process or user
    // when nothing better is known.
    QString displayName() const;
    // A program's folder and file name ("Suite\adb.exe"): the folder tells which software it is.
    static QString folderAndNameOf(const QString &path);
    // Whether the listener runs the given file (for a program whose file was replaced
    // meanwhile, the file that now stands at that path).
    bool runs(const QString &path) const;

    // Ends the listener's process at once (SIGKILL, TerminateProcess); false when
    // there is none known or the system refuses.
    bool end() const;

    // Whether the listener is the given running process's (0: none runs), by the owner that
    // the table names: its process (0: none) and its user (empty: none). A listener whose
    // owner is not named at all counts as that process's: wine keeps listening sockets in
    // its server and names none, where Windows names the process of every user's socket and
    // Linux names the user.
    static bool isHeldBy(qint64 runningProcessId, qint64 ownerId, const QString &ownerUser);

    // Whether a client is connected to the given process's listener on the port: an
    // established connection whose local end is the port and which that process holds.
    // Where the system names no owner (wine), one from a loopback address counts.
    static bool hasClient(quint16 port, qint64 processId);
    // The sockets a process holds ("socket:[INODE]"), sorted; empty where the system does
    // not tell them apart (Windows) or the process is gone.
    static QList<QByteArray> socketsOf(qint64 processId);
    // The sockets ("socket:[INODE]") of the established connections whose local end is
    // the port, from the text of Linux's /proc/net/tcp or tcp6.
    static QList<QByteArray> establishedSockets(const QByteArray &table, quint16 port);

    // Whether the process holds an established connection to an address on the internet
    // (none of loopback, link-local, the private ranges): for the relay, proof that the PC's
    // way out works, whatever the system's own probe says.
    static bool hasOutsideConnection(qint64 processId);
    // The sockets of the established connections to such an address, from the text of
    // Linux's /proc/net/tcp or tcp6.
    static QList<QByteArray> outsideSockets(const QByteArray &table, bool ipv6);

private:
    bool held = false;
    qint64 pid = 0;
    QString program;
    QString user;
};

#endif // PORTOWNER_H
