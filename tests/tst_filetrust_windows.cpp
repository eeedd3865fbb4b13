// Whether another program's adb may be run on Windows: what the owners and DACLs of its file
// and folders let other principals do, over descriptors written in SDDL.

#include "process/filetrust.h"

#include <QtTest>

#include <windows.h>
#include <sddl.h>

Q_DECLARE_METATYPE(PathPlace)
Q_DECLARE_METATYPE(OpenTo)

// For QCOMPARE's message.
char *toString(OpenTo open)
{
    switch (open) {
    case OpenTo::Nobody:
        return qstrdup("Nobody");
    case OpenTo::ItsOwner:
        return qstrdup("ItsOwner");
    case OpenTo::Writers:
        return qstrdup("Writers");
    }
    return qstrdup("?");
}

namespace {

// The user the program runs as, in the rows.
const wchar_t user[] = L"S-1-5-21-1004336348-1177238915-682003330-1001";

} // namespace

class TestFileTrustWindows : public QObject
{
    Q_OBJECT

private slots:
    void openTo_data();
    void openTo();
    void withoutLongPathPrefix_data();
    void withoutLongPathPrefix();
    void trustsTheUsersOwnFile();
};

void TestFileTrustWindows::openTo_data()
{
    QTest::addColumn<QString>("sddl");
    QTest::addColumn<PathPlace>("place");
    QTest::addColumn<OpenTo>("open");

    const auto file = PathPlace::Program;
    const auto folder = PathPlace::ItsFolder;
    const auto above = PathPlace::FolderAbove;
    const auto nobody = OpenTo::Nobody;
    const auto owner = OpenTo::ItsOwner;
    const auto writers = OpenTo::Writers;
    // The usual rights of C:\: every signed-in user may make folders there, and what they make is theirs.
    const QString root = "O:SYD:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)";
    const QString closed = "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";

    QTest::newRow("system and administrators only, users read") << "O:SY" + closed << file << nobody;
    QTest::newRow("TrustedInstaller and the user")
        << "O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
           "D:(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
           "(A;;FA;;;S-1-5-21-1004336348-1177238915-682003330-1001)" << folder << nobody;
    QTest::newRow("another user may do anything") << "O:BAD:(A;;FA;;;S-1-5-21-1004336348-1177238915-682003330-1002)" << file << writers;
    QTest::newRow("authenticated users may modify (a folder made under C:\\)")
        << "O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301bf;;;AU)" << folder << writers;
    QTest::newRow("everyone may append") << "O:SYD:(A;;FA;;;SY)(A;;0x4;;;WD)" << file << writers;
    QTest::newRow("users may add files (a vendor's folder under ProgramData)")
        << "O:SYD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;CI;0x2;;;BU)" << folder << writers;
    QTest::newRow("interactive users may delete") << "O:SYD:(A;;FA;;;SY)(A;;SD;;;IU)" << file << writers;
    QTest::newRow("users may change the rights") << "O:SYD:(A;;FA;;;SY)(A;;WD;;;BU)" << file << writers;
    QTest::newRow("users may take it") << "O:SYD:(A;;FA;;;SY)(A;;WO;;;BU)" << file << writers;
    QTest::newRow("generic write") << "O:SYD:(A;;GW;;;BU)" << file << writers;
    QTest::newRow("generic all") << "O:SYD:(A;;GA;;;WD)" << above << writers;
    QTest::newRow("users may delete entries of the file's folder") << "O:SYD:(A;;0x40;;;BU)" << folder << writers;
    QTest::newRow("users may delete entries of a folder above") << "O:SYD:(A;;0x40;;;BU)" << above << writers;
    QTest::newRow("the same bit on a file is execute-like, nothing more") << "O:SYD:(A;;0x1200e9;;;BU)" << file << nobody;
    QTest::newRow("inherit-only entries do not apply") << "O:SYD:(A;;FA;;;SY)(A;OICIIO;FA;;;AU)" << folder << nobody;
    QTest::newRow("a deny entry grants nothing") << "O:SYD:(D;;FA;;;WD)(A;;FA;;;SY)" << file << nobody;
    QTest::newRow("C:\\ as the file's own folder") << root << folder << writers;
    QTest::newRow("C:\\ above") << root << above << nobody;
    // As on a FAT drive.
    QTest::newRow("no DACL: everyone may do anything") << "O:BA" << file << writers;
    QTest::newRow("an empty DACL: nobody may") << "O:BAD:" << file << nobody;
    // An owner may rewrite the DACL however closed it is.
    QTest::newRow("the user's own") << "O:S-1-5-21-1004336348-1177238915-682003330-1001" + closed << file << nobody;
    QTest::newRow("owned by Administrators") << "O:BA" + closed << folder << nobody;
    QTest::newRow("another user's file") << "O:S-1-5-21-1004336348-1177238915-682003330-1002" + closed << file << owner;
    QTest::newRow("another user's folder above")
        << "O:S-1-5-21-1004336348-1177238915-682003330-1002" + closed << above << owner;
    QTest::newRow("owned by the users' group") << "O:BU" + closed << folder << owner;
    QTest::newRow("no owner named") << closed << file << owner;
}

void TestFileTrustWindows::openTo()
{
    QFETCH(QString, sddl);
    QFETCH(PathPlace, place);
    QFETCH(OpenTo, open);

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    QVERIFY2(::ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<const wchar_t *>(sddl.utf16()),
                                                                    SDDL_REVISION_1, &descriptor, nullptr),
             qPrintable(QString::number(::GetLastError())));
    PSID sid = nullptr;
    QVERIFY(::ConvertStringSidToSidW(user, &sid));
    const OpenTo result = ::openTo(descriptor, sid, place);
    ::LocalFree(sid);
    ::LocalFree(descriptor);
    QCOMPARE(result, open);
}

// The final path comes with a prefix that the walk up its folders must not keep.
void TestFileTrustWindows::withoutLongPathPrefix_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("path");

    QTest::newRow("a drive") << R"(\\?\C:\Android\platform-tools\adb.exe)" << R"(C:\Android\platform-tools\adb.exe)";
    QTest::newRow("a share, as a mapped drive leads to") << R"(\\?\UNC\server\tools\adb.exe)" << R"(\\server\tools\adb.exe)";
}

void TestFileTrustWindows::withoutLongPathPrefix()
{
    QFETCH(QString, given);
    QFETCH(QString, path);

    QCOMPARE(::withoutLongPathPrefix(given), path);
}

// The walk over a real path, its final path included: the user's temporary folder is the
// user's, and every folder above it the system's, shut to others.
void TestFileTrustWindows::trustsTheUsersOwnFile()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    QFile file(temp.filePath("adb.exe"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QString why = whyOthersMayChange(file.fileName());
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

QTEST_GUILESS_MAIN(TestFileTrustWindows)
#include "tst_filetrust_windows.moc"
