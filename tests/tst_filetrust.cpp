// Whether another program's adb may be run: its file and every folder up to the root must be
// closed to other users; a sticky folder keeps each entry to its owner.

#include "process/filetrust.h"
#include "testsupport.h"

#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Folder {
    QString name;
    mode_t mode;
    uid_t owner;
};

const uid_t nobody = 65534;

bool writeProgram(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("#!/bin/sh\n") > 0
            && ::chmod(QFile::encodeName(path).constData(), 0755) == 0;
}

} // namespace

Q_DECLARE_METATYPE(QList<Folder>)

class TestFileTrust : public QObject
{
    Q_OBJECT

private slots:
    void foldersUpToTheRoot_data();
    void foldersUpToTheRoot();
};

void TestFileTrust::foldersUpToTheRoot_data()
{
    QTest::addColumn<QList<Folder>>("folders");   // from the test's own folder down to the file's
    QTest::addColumn<bool>("throughLink");        // the path given is a link in a closed folder
    QTest::addColumn<QString>("openFolder");      // the folder named in the refusal; empty: trusted

    const uid_t me = ::geteuid();
    QTest::newRow("closed folders") << QList<Folder> { { "Suite", 0755, me } } << false << QString();
    QTest::newRow("root's folder in an open one")
        << QList<Folder> { { "open", 0777, me }, { "Suite", 0755, 0 } } << false << "open";
    QTest::newRow("root's folder in a sticky open one")
        << QList<Folder> { { "shared", 01777, 0 }, { "Suite", 0755, 0 } } << false << QString();
    QTest::newRow("a group-writable folder above")
        << QList<Folder> { { "group", 0775, me }, { "Suite", 0755, me }, { "bin", 0755, me } } << false << "group";
    QTest::newRow("the file's own folder open") << QList<Folder> { { "Suite", 0757, me } } << false << "Suite";
    QTest::newRow("a closed link to a file in an open folder")
        << QList<Folder> { { "open", 0777, me }, { "Suite", 0755, me } } << true << "open";
    if (me == 0)
        QTest::newRow("another user's folder above")
            << QList<Folder> { { "theirs", 0755, nobody }, { "Suite", 0755, 0 } } << false << "theirs";
}

void TestFileTrust::foldersUpToTheRoot()
{
    QFETCH(QList<Folder>, folders);
    QFETCH(bool, throughLink);
    QFETCH(QString, openFolder);

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    QVERIFY(writeProgram(temp.filePath("probe")));
    if (const QString why = whyOthersMayChange(temp.filePath("probe")); !why.isEmpty())
        QSKIP(qPrintable("the temporary folder itself is open to others here: " + why));

    QString path = temp.path();
    for (const Folder &folder : folders) {
        path += "/" + folder.name;
        QVERIFY(QDir().mkdir(path));
    }
    const QString program = path + "/adb";
    QVERIFY(writeProgram(program));
    // Rights last: a closed folder would keep the test out.
    path = temp.path();
    for (const Folder &folder : folders) {
        if (folder.owner != ::geteuid() && ::geteuid() != 0)
            QSKIP("giving a folder to another user needs root");
        path += "/" + folder.name;
        const QByteArray name = QFile::encodeName(path);
        QCOMPARE(::chmod(name.constData(), folder.mode), 0);
        if (folder.owner != ::geteuid())
            QCOMPARE(::chown(name.constData(), folder.owner, gid_t(-1)), 0);
    }
    const QString given = throughLink ? temp.filePath("adb") : program;
    if (throughLink)
        QVERIFY(QFile::link(program, given));

    const QString why = whyOthersMayChange(given);
    if (openFolder.isEmpty()) {
        QVERIFY2(why.isEmpty(), qPrintable(why));
    } else {
        QVERIFY2(why.startsWith(QStringLiteral("папку могут изменить другие пользователи")), qPrintable(why));
        QVERIFY2(why.contains("/" + openFolder + ")"), qPrintable(why));
    }
}

QTEST_GUILESS_MAIN(TestFileTrust)
#include "tst_filetrust.moc"
