// Deployment: at every start the supervisor copies its bundled tools into the temporary
// directory (here the bundle's adb.exe and gnirehtet.exe are the stand-in adb).

#include "product.h"
#include "process/tooldeployment.h"
#include "testsupport.h"

#include <QLabel>
#include <QProcess>
#include <QTimer>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QStringList tools { "adb.exe", "gnirehtet.exe" };

QByteArray fakeAdb()
{
    return readFile(QStringLiteral(FAKEADB_PATH));
}

void writeFile(const QString &path, const QByteArray &content, mode_t mode)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
    file.close();
    // chmod, unlike the creation mode, is not cut down by the umask.
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// Octal permission bits, "missing" when there is no such file.
QString modeOf(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("missing");
    return QString::number(info.st_mode & 07777, 8);
}

// Everything in the temporary directory apart from the stand-in's own script and log,
// as one line so that a failure shows the whole listing.
QString entries(const TempLocation &location)
{
    QStringList names = QDir(location.path()).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    names.removeAll("fakeadb.conf");
    names.removeAll("fakeadb.log");
    return names.join(' ');
}

// The immutable flag stops even root from replacing or rewriting a file.
bool setImmutable(const QString &path, bool immutable)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// Lifts the immutable flag again, so the temporary directory can be removed.
struct ImmutableGuard
{
    QString path;
    ~ImmutableGuard()
    {
        if (!path.isEmpty())
            setImmutable(path, false);
    }
};

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void deployment_data();
    void deployment();
    void lockedDestination_data();
    void lockedDestination();
    void plantedLinkIsNotFollowed();
    void unfinishableWrite();
    void missingTemporaryDirectory();
    void nothingToCopy_data();
    void nothingToCopy();
};

void TestMainWindow::deployment_data()
{
    QTest::addColumn<QByteArray>("earlier");
    QTest::addColumn<int>("earlierMode");

    // Earlier copies are scripts that leave no log, so a logged check ran the new copy.
    const QByteArray script = "#!/bin/sh\nexit 7\n";
    QTest::newRow("fresh directory") << QByteArray() << 0;
    QTest::newRow("longer earlier copies")
            << script + QByteArray(fakeAdb().size() + 4096, '#') << 0700;
    QTest::newRow("earlier copies others may write") << script << 0777;
    // Kept as they are, only their mode is mended.
    QTest::newRow("identical copies others may write") << fakeAdb() << 0777;
}

void TestMainWindow::deployment()
{
    QFETCH(QByteArray, earlier);
    QFETCH(int, earlierMode);

    TempLocation location;
    location.setScript("* = exit:1\n");
    if (!earlier.isNull()) {
        for (const QString &tool : tools)
            writeFile(location.filePath(tool), earlier, mode_t(earlierMode));
    }

    Product window;

    const QByteArray expected = fakeAdb();
    QVERIFY(!expected.isEmpty());
    for (const QString &tool : tools) {
        const QByteArray copy = readFile(location.filePath(tool));
        QCOMPARE(copy.size(), expected.size());
        QVERIFY2(copy == expected, qPrintable(tool + " differs from the bundled entry"));
        QCOMPARE(modeOf(location.filePath(tool)), QStringLiteral("700"));
    }
    // adb's server is started first, once.
    QTRY_COMPARE(location.checkLog(), QStringList({ "start-server", "reverse --list" }));
    // No Windows libraries and no temporary leftovers.
    QCOMPARE(entries(location), QStringLiteral("adb.exe gnirehtet.exe"));
}

void TestMainWindow::lockedDestination_data()
{
    QTest::addColumn<bool>("directory");

    QTest::newRow("read-only file") << false;
    QTest::newRow("directory in the way") << true;
}

void TestMainWindow::lockedDestination()
{
    QFETCH(bool, directory);

    TempLocation location;
    location.setScript("* = exit:1\n");
    const QString adb = location.filePath("adb.exe");
    const QString kept = directory ? adb + "/old" : adb;
    ImmutableGuard guard;
    if (directory)
        QVERIFY(QDir(location.path()).mkdir("adb.exe"));
    writeFile(kept, "old adb\n", directory ? 0600 : 0400);
    if (!directory && ::geteuid() == 0) {
        // File modes do not stop root; the immutable flag does.
        if (!setImmutable(adb, true))
            QSKIP("Running as root, and this file system refuses the immutable flag, so "
                  "nothing here can make adb.exe unwritable for this process");
        guard.path = adb;
    }

    Product window;

    QCOMPARE(readFile(kept), QByteArray("old adb\n"));
    QCOMPARE(QFileInfo(adb).isDir(), directory);
    if (directory)
        QCOMPARE(QDir(adb).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList({ "old" }));
    QVERIFY2(readFile(location.filePath("gnirehtet.exe")) == fakeAdb(),
             "gnirehtet.exe was not deployed after adb.exe could not be");
    QCOMPARE(modeOf(location.filePath("gnirehtet.exe")), QStringLiteral("700"));
    QCOMPARE(entries(location), QStringLiteral("adb.exe gnirehtet.exe"));
}

void TestMainWindow::plantedLinkIsNotFollowed()
{
    TempLocation location;
    location.setScript("* = exit:1\n");
    const QString victim = location.filePath("victim");
    writeFile(victim, "precious\n", 0600);
    QVERIFY(QFile::link(victim, location.filePath("adb.exe")));

    Product window;

    QCOMPARE(readFile(victim), QByteArray("precious\n"));
    QVERIFY(QFileInfo(location.filePath("adb.exe")).isSymLink());
    QCOMPARE(readFile(location.filePath("gnirehtet.exe")), fakeAdb());
}

void TestMainWindow::unfinishableWrite()
{
    // Without a runtime directory the helper's Qt would make one in TMPDIR, beside the tools.
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    TempLocation location;
    location.setScript("* = exit:1\n");
    const QByteArray earlier = "#!/bin/sh\nexit 1\n";
    writeFile(location.filePath("adb.exe"), earlier, 0700);

    // The helper's adb.exe is the stand-in adb, its gnirehtet.exe a short script.
    const QByteArray adbEntry = fakeAdb();
    const QByteArray relayEntry = readFile(QStringLiteral(DEPLOYHELPER_RELAY));
    const qint64 limit = adbEntry.size() / 2;
    QVERIFY(!relayEntry.isEmpty() && relayEntry.size() < limit);

    QProcess helper;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_RUNTIME_DIR", runtime.path());
    helper.setProcessEnvironment(environment);
    helper.setProcessChannelMode(QProcess::MergedChannels);
    helper.start(QStringLiteral(DEPLOYHELPER_PATH), { QString::number(limit) });
    QVERIFY2(helper.waitForFinished(60000), qPrintable(helper.errorString()));
    QVERIFY2(helper.exitStatus() == QProcess::NormalExit && helper.exitCode() == 0,
             helper.readAll().constData());

    // A cut-off copy must not replace the working tool.
    const QByteArray adb = readFile(location.filePath("adb.exe"));
    QCOMPARE(adb.size(), earlier.size());
    QCOMPARE(adb, earlier);
    QCOMPARE(modeOf(location.filePath("adb.exe")), QStringLiteral("700"));
    QCOMPARE(readFile(location.filePath("gnirehtet.exe")), relayEntry);
    QCOMPARE(modeOf(location.filePath("gnirehtet.exe")), QStringLiteral("700"));
    QCOMPARE(entries(location), QStringLiteral("adb.exe gnirehtet.exe"));
}

void TestMainWindow::missingTemporaryDirectory()
{
    TempLocation location;
    const QString missing = location.filePath("missing");
    qputenv("TMPDIR", QFile::encodeName(missing));
    // Qt names no temporary directory then; the tools must not land in the root directory.
    const QStringList rootTools { "/adb.exe", "/gnirehtet.exe" };
    for (const QString &tool : rootTools) {
        if (QFileInfo::exists(tool))
            QSKIP(qPrintable(tool + " exists already"));
    }

    Product window;

    for (const QString &tool : rootTools)
        QVERIFY2(!QFileInfo::exists(tool), qPrintable(tool));
    QVERIFY(!QFileInfo::exists(missing));
    QCOMPARE(entries(location), QString());
    QLabel *status = window.findChild<QLabel *>("text_label");
    QVERIFY(status);
    // No tool anywhere, and the window says so; polling goes on.
    QTRY_COMPARE(status->text(), QStringLiteral("Не удаётся запустить adb.exe"));
    QTRY_VERIFY(window.supervisor.pollTimer->isActive());
}

void TestMainWindow::nothingToCopy_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QByteArray>("earlier");

    // Sources not starting with ':' name files in the temporary directory.
    QTest::newRow("entry absent from the bundle") << ":/resource/none" << QByteArray("old tool\n");
    QTest::newRow("empty source") << "empty" << QByteArray("old tool\n");
    QTest::newRow("entry absent, no earlier file") << ":/resource/none" << QByteArray();
}

void TestMainWindow::nothingToCopy()
{
    QFETCH(QString, source);
    QFETCH(QByteArray, earlier);

    TempLocation location;
    location.setScript("* = exit:1\n");
    Product window;

    writeFile(location.filePath("empty"), QByteArray(), 0600);
    const QString destination = location.filePath("tool.exe");
    if (!earlier.isNull())
        writeFile(destination, earlier, 0700);
    const QString before = entries(location);

    copyResourceFile(source.startsWith(':') ? source : location.filePath(source), destination);

    QCOMPARE(entries(location), before);
    QCOMPARE(readFile(destination), earlier);
}

QTEST_MAIN(TestMainWindow)

#include "tst_deployment.moc"
