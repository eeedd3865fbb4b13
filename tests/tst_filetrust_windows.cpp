// Whether another program's adb may be run on Windows: what the DACLs of its file and folders
// let other principals do, over descriptors written in SDDL.

#include "process/filetrust.h"

#include <QtTest>

#include <windows.h>
#include <sddl.h>

Q_DECLARE_METATYPE(PathPlace)

namespace {

// The user the program runs as, in the rows.
const wchar_t user[] = L"S-1-5-21-1004336348-1177238915-682003330-1001";

} // namespace

class TestFileTrustWindows : public QObject
{
    Q_OBJECT

private slots:
    void othersMayChange_data();
    void othersMayChange();
};

void TestFileTrustWindows::othersMayChange_data()
{
    QTest::addColumn<QString>("sddl");
    QTest::addColumn<PathPlace>("place");
    QTest::addColumn<bool>("changeable");

    const auto file = PathPlace::Program;
    const auto folder = PathPlace::ItsFolder;
    const auto above = PathPlace::FolderAbove;
    // The usual rights of C:\: every signed-in user may make folders there, and what they make is theirs.
    const QString root = "D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)";

    QTest::newRow("system and administrators only, users read")
        << "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)" << file << false;
    QTest::newRow("TrustedInstaller and the user")
        << "D:(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
           "(A;;FA;;;S-1-5-21-1004336348-1177238915-682003330-1001)" << folder << false;
    QTest::newRow("another user") << "D:(A;;FA;;;S-1-5-21-1004336348-1177238915-682003330-1002)" << file << true;
    QTest::newRow("authenticated users may modify (a folder made under C:\\)")
        << "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301bf;;;AU)" << folder << true;
    QTest::newRow("everyone may append") << "D:(A;;FA;;;SY)(A;;0x4;;;WD)" << file << true;
    QTest::newRow("users may add files (a vendor's folder under ProgramData)")
        << "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;CI;0x2;;;BU)" << folder << true;
    QTest::newRow("interactive users may delete") << "D:(A;;FA;;;SY)(A;;SD;;;IU)" << file << true;
    QTest::newRow("users may change the rights") << "D:(A;;FA;;;SY)(A;;WD;;;BU)" << file << true;
    QTest::newRow("users may take it") << "D:(A;;FA;;;SY)(A;;WO;;;BU)" << file << true;
    QTest::newRow("generic write") << "D:(A;;GW;;;BU)" << file << true;
    QTest::newRow("generic all") << "D:(A;;GA;;;WD)" << above << true;
    QTest::newRow("users may delete entries of the file's folder") << "D:(A;;0x40;;;BU)" << folder << true;
    QTest::newRow("users may delete entries of a folder above") << "D:(A;;0x40;;;BU)" << above << true;
    QTest::newRow("the same bit on a file is execute-like, nothing more") << "D:(A;;0x1200e9;;;BU)" << file << false;
    QTest::newRow("inherit-only entries do not apply") << "D:(A;;FA;;;SY)(A;OICIIO;FA;;;AU)" << folder << false;
    QTest::newRow("a deny entry grants nothing") << "D:(D;;FA;;;WD)(A;;FA;;;SY)" << file << false;
    QTest::newRow("C:\\ as the file's own folder") << root << folder << true;
    QTest::newRow("C:\\ above") << root << above << false;
    // As on a FAT drive.
    QTest::newRow("no DACL: everyone may do anything") << "O:BA" << file << true;
    QTest::newRow("an empty DACL: nobody may") << "D:" << file << false;
}

void TestFileTrustWindows::othersMayChange()
{
    QFETCH(QString, sddl);
    QFETCH(PathPlace, place);
    QFETCH(bool, changeable);

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    QVERIFY2(::ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<const wchar_t *>(sddl.utf16()),
                                                                    SDDL_REVISION_1, &descriptor, nullptr),
             qPrintable(QString::number(::GetLastError())));
    PSID sid = nullptr;
    QVERIFY(::ConvertStringSidToSidW(user, &sid));
    const bool result = ::othersMayChange(descriptor, sid, place);
    ::LocalFree(sid);
    ::LocalFree(descriptor);
    QCOMPARE(result, changeable);
}

QTEST_GUILESS_MAIN(TestFileTrustWindows)
#include "tst_filetrust_windows.moc"
