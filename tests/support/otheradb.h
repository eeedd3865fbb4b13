#ifndef OTHERADB_H
#define OTHERADB_H

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>

// Another program's adb, as a phone suite keeps it: portholder's adb mode copied as "adb"
// into a folder of its own, its server of another version on adb's port in front of a real
// adb server on another port, and its client (the same file) running the real client
// against that server behind. It counts the host:kill requests that its server is told.
class OtherAdb
{
public:
    // folder: made if missing; the copy is folder/adb.
    OtherAdb(const QString &portholder, const QString &folder)
        : program(folder + QStringLiteral("/adb"))
    {
        QDir().mkpath(folder);
        QFile::remove(program);
        copied = QFile::copy(portholder, program)
                && QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                  | QFileDevice::ExeOwner);
    }

    // A copy of portholder left in the folder is no client any more.
    ~OtherAdb()
    {
        stop();
        for (const char *name : { "/adb.behind", "/adb.slow", "/adb.failures" })
            QFile::remove(QFileInfo(program).absolutePath() + QLatin1String(name));
    }

    QString path() const { return program; }

    // Its server takes the port (ending ours, if ours holds it, as that software's client
    // does); every request it does not answer itself goes to the real server on behind.
    bool start(int version, quint16 port, quint16 behind, const QString &realAdb)
    {
        output.clear();
        server.start(program, { "adb", QString::number(version), QString::number(port), QString::number(behind), realAdb });
        return copied && server.waitForStarted(5000) && server.waitForReadyRead(5000);
    }

    // Its client's "version" takes slowMs, and the next failures of them fail.
    void setVersionAnswer(int slowMs, int failures)
    {
        const QString folder = QFileInfo(program).absolutePath();
        for (const auto &[name, value] : { std::pair { "/adb.slow", slowMs }, std::pair { "/adb.failures", failures } }) {
            QFile file(folder + QLatin1String(name));
            if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                file.write(QByteArray::number(value) + '\n');
        }
    }

    void stop()
    {
        if (server.state() == QProcess::NotRunning)
            return;
        server.kill();
        server.waitForFinished(5000);
    }

    // host:kill requests its server was told since it started.
    int kills()
    {
        output += server.readAllStandardOutput();
        return output.count("killed\n");
    }

private:
    QString program;
    bool copied = false;
    QProcess server;
    QByteArray output;
};

#endif // OTHERADB_H
