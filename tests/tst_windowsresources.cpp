// Compiles resources/ternilinternet.rc with MinGW's windres and reads the .res file
// back, so the icon, version information and manifest a Windows build embeds are checked here.

#include "resfile.h"
#include "testsupport.h"

#include <QtTest>

#include <QProcess>
#include <QTemporaryDir>
#include <QXmlStreamReader>

// Compiles the resource script once and checks the result piece by piece. initTestCase runs first,
// and if it fails Qt Test skips the other slots; it fills resources, which they only read. They
// look entries up through find by type and name, where a numeric id is written as # and the
// number. The version tests go through versionRoot, which parses the version resource on first use
// and keeps the tree in version, so those tests can run alone or in any order.
class TestWindowsResources : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void resourceTable();
    void icon();
    void fixedFileInfo();
    void stringTable();
    void translation();
    void manifest();

private:
    // The pointer leads into resources, so it stays valid only while the vector isn't changed;
    // after initTestCase nothing changes it.
    const Resource *find(const QString &type, const QString &name) const;
    const VersionNode *versionRoot();

    QVector<Resource> resources;
    VersionNode version;
    // Set only after a successful parse, so a failed one is tried again and not handed out half
    // filled.
    bool versionParsed = false;
};

void TestWindowsResources::initTestCase()
{
    QTemporaryDir output;
    QVERIFY(output.isValid());
    const QString resFile = output.filePath("ternilinternet.res");

    // cpp stands in for the MinGW compiler windres would otherwise run as preprocessor.
    QProcess windres;
    windres.start(QStringLiteral(WINDRES_PATH),
                  { "--preprocessor=cpp", "-O", "res",
                    QStringLiteral(SOURCE_DIR "/resources/ternilinternet.rc"), resFile });
    QVERIFY2(windres.waitForFinished(60000), qPrintable(windres.errorString()));
    // The exit code means something only after a normal exit, so a crash is checked first.
    QVERIFY2(windres.exitStatus() == QProcess::NormalExit && windres.exitCode() == 0,
             windres.readAllStandardError().constData());

    const QByteArray res = readFile(resFile);
    Reader reader(res);
    bool first = true;
    // Stops at the end of the file or at the first failed read; the check of ok after the loop
    // tells the two apart.
    while (reader.ok() && !reader.atEnd()) {
        const int start = reader.position();
        const quint32 dataSize = reader.dword();
        const quint32 headerSize = reader.dword();
        Resource resource;
        resource.type = reader.idOrName();
        resource.name = reader.idOrName();
        // The type and name vary in length, so padding may follow to bring the next field to a
        // 4-byte boundary.
        reader.align();
        reader.dword(); // DataVersion
        reader.word(); // MemoryFlags
        resource.language = reader.word();
        reader.dword(); // Version
        reader.dword(); // Characteristics
        QVERIFY(reader.ok());
        // headerSize counts from the entry's start, both size fields included. For the opening
        // entry that is 4 + 4 for the sizes, 4 + 4 for the numeric type and name, and 16 for the
        // other fields: 32 bytes.
        QCOMPARE(reader.position(), start + int(headerSize));
        resource.data = reader.bytes(int(dataSize));
        reader.align();
        QVERIFY2(reader.ok(), "resource data runs past the end of the file");
        // A .res file opens with an empty entry that marks its format.
        if (first) {
            QCOMPARE(dataSize, 0u);
            QCOMPARE(resource.type, QStringLiteral("#0"));
            first = false;
            continue;
        }
        resources << resource;
    }
    QVERIFY(reader.ok());
    // An empty file would pass the loop without an error; this makes sure the opening entry was
    // seen.
    QVERIFY(!first);
}

// Returns the first match and ignores the language, or null when there is none, so callers check
// the pointer before use.
const Resource *TestWindowsResources::find(const QString &type, const QString &name) const
{
    for (const Resource &resource : resources) {
        if (resource.type == type && resource.name == name)
            return &resource;
    }
    return nullptr;
}

const VersionNode *TestWindowsResources::versionRoot()
{
    const Resource *resource = find("#16", "#1");
    if (!resource)
        return nullptr;
    if (!versionParsed) {
        int end = 0;
        if (!parseVersionNode(resource->data, 0, resource->data.size(), version, end))
            return nullptr;
        versionParsed = true;
    }
    return &version;
}

void TestWindowsResources::resourceTable()
{
    // Each resource becomes a line of type, name and four-digit hex language, such as "#16 #1
    // 0409". Both lists are sorted, so the order in the file doesn't matter, but a missing, extra
    // or doubled resource fails.
    QStringList found;
    for (const Resource &resource : resources)
        found << QStringLiteral("%1 %2 %3").arg(resource.type, resource.name)
                         .arg(resource.language, 4, 16, QChar('0'));
    found.sort();
    // RT_ICON 3 (one per size in logo.ico), RT_GROUP_ICON 14, RT_VERSION 16, RT_MANIFEST 24;
    // 0409 is U.S. English: a manifest in the neutral language would give way to MinGW's default one.
    QStringList expected { "#14 IDI_ICON1 0409", "#16 #1 0409", "#24 #1 0409" };
    // The nine ids match the nine sizes listed in icon(); a change to the set of images has to be
    // made in both.
    for (int id = 1; id <= 9; ++id)
        expected << QStringLiteral("#3 #%1 0409").arg(id);
    expected.sort();
    QCOMPARE(found, expected);
}

void TestWindowsResources::icon()
{
    // The .ico file: ICONDIR, then 16-byte entries pointing at the images.
    const QByteArray ico = readFile(SOURCE_DIR "/resources/images/logo.ico");
    Reader icoReader(ico);
    QCOMPARE(icoReader.word(), quint16(0));
    QCOMPARE(icoReader.word(), quint16(1));
    const int count = icoReader.word();
    // Windows' small and large icons from 100 % to 200 % display scale, 128 and 256.
    const QVector<int> sizes { 16, 20, 24, 32, 40, 48, 64, 128, 256 };
    // Has to hold before the loop, which indexes sizes up to count.
    QCOMPARE(count, sizes.size());

    // The group: the same header, then 14-byte entries naming the RT_ICONs by id.
    const Resource *group = find("#14", "IDI_ICON1");
    QVERIFY(group);
    QCOMPARE(group->data.size(), 6 + 14 * count);
    Reader reader(group->data);
    QCOMPARE(reader.word(), quint16(0)); // reserved
    QCOMPARE(reader.word(), quint16(1)); // icon, not cursor
    QCOMPARE(reader.word(), quint16(count));

    for (int i = 0; i < count; ++i) {
        icoReader.seek(6 + 16 * i);
        const QByteArray icoSizes = icoReader.bytes(4);
        // Skips the planes and bit depth at bytes 4 to 7 of the entry to reach the image's size
        // and offset.
        icoReader.seek(6 + 16 * i + 8);
        const quint32 imageSize = icoReader.dword();
        const quint32 imageOffset = icoReader.dword();
        QVERIFY(icoReader.ok());
        // The sum is taken in 64 bits; in 32 bits a large offset plus size could wrap round and
        // pass.
        QVERIFY(qint64(imageOffset) + imageSize <= ico.size());
        const QByteArray image = ico.mid(int(imageOffset), int(imageSize));

        const QString id = QStringLiteral("#%1").arg(i + 1);
        const Resource *iconImage = find("#3", id);
        QVERIFY2(iconImage, qPrintable(id));
        QVERIFY2(iconImage->data == image, qPrintable(QStringLiteral("RT_ICON %1 differs from image %2 in logo.ico")
                                                          .arg(i + 1).arg(i)));

        const QByteArray groupSizes = reader.bytes(4);
        QCOMPARE(groupSizes, icoSizes);
        QCOMPARE(quint8(groupSizes[0]), quint8(sizes.at(i) % 256)); // width, 0 for 256
        QCOMPARE(quint8(groupSizes[1]), quint8(sizes.at(i) % 256)); // height
        QCOMPARE(quint8(groupSizes[2]), quint8(0)); // palette size
        QCOMPARE(reader.word(), quint16(1)); // planes
        QCOMPARE(reader.word(), quint16(32)); // bits per pixel
        QCOMPARE(reader.dword(), quint32(image.size()));
        // Where the .ico entry has a 4-byte offset, the group entry has this 2-byte id, hence 14
        // bytes and not 16. Ids start at 1, so image 0 is RT_ICON 1.
        QCOMPARE(reader.word(), quint16(i + 1)); // RT_ICON id
        QVERIFY(reader.ok());
    }
}

void TestWindowsResources::fixedFileInfo()
{
    const VersionNode *root = versionRoot();
    QVERIFY(root);
    QCOMPARE(root->key, QStringLiteral("VS_VERSION_INFO"));
    QCOMPARE(root->type, quint16(0));
    // Thirteen 4-byte fields, 52 bytes; checked before the loop below reads them by offset.
    QCOMPARE(root->value.size(), 13 * 4);

    QStringList fields;
    for (int i = 0; i < 13; ++i)
        fields << QStringLiteral("0x%1").arg(dwordAt(root->value, i * 4), 8, 16, QChar('0'));
    // A version takes two fields, with two 16-bit numbers in each: 0x00050000 is 5 and 0,
    // 0x00010000 is 1 and 0, together 5.0.1.0.
    QCOMPARE(fields, QStringList({
                         "0xfeef04bd", // signature
                         "0x00010000", // structure version
                         "0x00050000", "0x00010000", // file version 5.0.1.0
                         "0x00050000", "0x00010000", // product version 5.0.1.0
                         "0x00000000", "0x00000000", // flags mask, flags
                         "0x00000000", "0x00000000", "0x00000000", // OS, type, subtype
                         "0x00000000", "0x00000000", // date
                     }));
    QCOMPARE(root->childKeys(), QStringList({ "StringFileInfo", "VarFileInfo" }));
}

void TestWindowsResources::stringTable()
{
    const VersionNode *root = versionRoot();
    QVERIFY(root);
    const VersionNode *info = root->child("StringFileInfo");
    QVERIFY(info);
    // Exactly one table is expected, which also makes children.first() below valid.
    QCOMPARE(info->childKeys(), QStringList({ "040904E4" }));

    QStringList entries;
    for (const VersionNode &entry : info->children.first().children) {
        // Type 1 marks text; the fixed version info and the translation are binary, type 0.
        QCOMPARE(entry.type, quint16(1));
        QVERIFY(entry.children.isEmpty());
        entries << entry.key + "=" + entry.text();
    }
    QCOMPARE(entries, QStringList({
                          "FileDescription=Ternil Internet",
                          "FileVersion=5.0.1",
                          "InternalName=Ternil",
                          "OriginalFilename=TernilInternet.exe",
                          "ProductName=Ternil Internet",
                          "ProductVersion=5.0.1",
                      }));
}

void TestWindowsResources::translation()
{
    const VersionNode *root = versionRoot();
    QVERIFY(root);
    const VersionNode *varInfo = root->child("VarFileInfo");
    QVERIFY(varInfo);
    QCOMPARE(varInfo->childKeys(), QStringList({ "Translation" }));

    const VersionNode &translation = varInfo->children.first();
    QCOMPARE(translation.type, quint16(0));
    QCOMPARE(translation.value.size(), 4);
    Reader reader(translation.value);
    QCOMPARE(reader.word(), quint16(0x0419));
    QCOMPARE(reader.word(), quint16(1252));
}

void TestWindowsResources::manifest()
{
    const Resource *resource = find("#24", "#1");
    QVERIFY(resource);
    QXmlStreamReader xml(resource->data);
    QStringList levels;
    QStringList systems;
    QStringList elements;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        elements << xml.name().toString();
        if (xml.name() == QLatin1String("requestedExecutionLevel"))
            levels << xml.attributes().value("level").toString();
        else if (xml.name() == QLatin1String("supportedOS"))
            systems << xml.attributes().value("Id").toString();
    }
    // Malformed XML also ends the loop, so this comes before the collected lists are compared.
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(levels, QStringList { "asInvoker" });
    QCOMPARE(systems, QStringList({
                          "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", // Windows 7
                          "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", // Windows 8
                          "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", // Windows 8.1
                          "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", // Windows 10 and 11
                      }));
    // Qt sets the DPI awareness itself; a manifest that declares one makes Qt's call fail.
    QVERIFY2(!elements.contains("dpiAware") && !elements.contains("dpiAwareness"), qPrintable(elements.join(' ')));
}

QTEST_GUILESS_MAIN(TestWindowsResources)

#include "tst_windowsresources.moc"
