#ifndef TESTSUPPORT_H
#define TESTSUPPORT_H

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

// Stops the test at a helper's failure, so later checks do not wait or fail in its wake.
#define CHECK(call) \
    do { \
        call; \
        if (QTest::currentTestFailed()) \
            return; \
    } while (false)

// A file's bytes, or nothing when it cannot be read.
inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Sets an environment variable for the life of the object; the program's children
// started meanwhile inherit it.
class ScopedVariable
{
public:
    ScopedVariable(const char *name, const QByteArray &value)
        : name(name)
        , previous(qgetenv(name))
        , hadPrevious(qEnvironmentVariableIsSet(name))
    {
        qputenv(name, value);
    }

    ~ScopedVariable()
    {
        if (hadPrevious)
            qputenv(name, previous);
        else
            qunsetenv(name);
    }

private:
    const char *name;
    QByteArray previous;
    bool hadPrevious;
};

// Reads the pid a fake run wrote with pid:FILE; 0 while it is not there yet.
inline qint64 readPid(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().trimmed().toLongLong();
}

// Points TMPDIR (and with it QStandardPaths::TempLocation) at a fresh directory for
// the life of the object, and drives the stand-in adb that lives there: its script
// fakeadb.conf and its log fakeadb.log (see support/fakeadb/main.cpp).
class TempLocation
{
public:
    TempLocation()
        : previous(qgetenv("TMPDIR"))
        , hadPrevious(qEnvironmentVariableIsSet("TMPDIR"))
    {
        QVERIFY(directory.isValid());
        qputenv("TMPDIR", QFile::encodeName(directory.path()));
    }

    ~TempLocation()
    {
        if (hadPrevious)
            qputenv("TMPDIR", previous);
        else
            qunsetenv("TMPDIR");
    }

    QString path() const { return directory.path(); }
    QString filePath(const QString &name) const { return directory.filePath(name); }

    // Lines of the form "ARGS [#N] = ACTION..." as support/fakeadb/main.cpp reads them.
    void setScript(const QString &script) const
    {
        QFile file(filePath("fakeadb.conf"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(script.toUtf8());
    }

    // One entry per run of the stand-in, its arguments joined by single spaces, "version"
    // included. The device tracker runs beside the checks at its own pace: it is left out
    // unless asked for.
    QStringList log(bool withTracker = false) const
    {
        QFile file(filePath("fakeadb.log"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
        for (QString &line : lines)
            line.replace('\t', ' ');
        if (!withTracker)
            lines.removeAll(QStringLiteral("track-devices"));
        return lines;
    }

    // The check's own commands in their order: the log without the runs beside it (the
    // tracker, and "version" asked for the log).
    QStringList checkLog() const
    {
        QStringList lines = log();
        lines.removeAll(QStringLiteral("version"));
        return lines;
    }

    void clearLog() const { QFile::remove(filePath("fakeadb.log")); }

    // Puts a copy of the stand-in adb here under the given name, as deployment would.
    void installFakeAdb(const QString &name) const
    {
        const QString target = filePath(name);
        QFile::remove(target);
        QVERIFY(QFile::copy(QStringLiteral(FAKEADB_PATH), target));
        QVERIFY(QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                              | QFileDevice::ExeOwner));
    }

private:
    QByteArray previous;
    bool hadPrevious;
    QTemporaryDir directory;
};

#endif // TESTSUPPORT_H
