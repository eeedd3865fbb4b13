#ifndef RESFILE_H
#define RESFILE_H

// Readers for a compiled Windows resource file (.res): little-endian fields and the
// VERSIONINFO tree.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

// Little-endian reader that turns every read past the end into a failed check.
class Reader
{
public:
    explicit Reader(const QByteArray &data, int begin = 0, int end = -1)
        : data(data), pos(begin), end(end < 0 ? data.size() : end) {}

    bool ok() const { return good; }
    bool atEnd() const { return pos >= end; }
    int position() const { return pos; }
    void seek(int to) { pos = to; good = good && pos <= end; }
    // Padding to the next DWORD; a block may end before its last padding.
    void align() { seek(qMin((pos + 3) & ~3, end)); }

    quint16 word() { return quint16(take(2)); }
    quint32 dword() { return quint32(take(4)); }

    QByteArray bytes(int count)
    {
        if (count < 0 || count > end - pos) {
            good = false;
            return {};
        }
        const QByteArray result = data.mid(pos, count);
        pos += count;
        return result;
    }

    // A NUL-terminated UTF-16 string.
    QString string()
    {
        QString result;
        while (good) {
            const quint16 c = word();
            if (c == 0)
                break;
            result += QChar(c);
        }
        return result;
    }

    // A type or name: 0xFFFF and a number, or a string.
    QString idOrName()
    {
        if (pos + 2 <= end && quint8(data[pos]) == 0xFF && quint8(data[pos + 1]) == 0xFF) {
            word();
            return QStringLiteral("#%1").arg(word());
        }
        return string();
    }

private:
    quint64 take(int count)
    {
        quint64 value = 0;
        const QByteArray raw = bytes(count);
        for (int i = raw.size() - 1; i >= 0; --i)
            value = (value << 8) | quint8(raw[i]);
        return value;
    }

    const QByteArray &data;
    int pos;
    int end;
    bool good = true;
};

struct Resource
{
    QString type;
    QString name;
    quint16 language = 0;
    QByteArray data;
};

// One node of a VERSIONINFO tree: wLength, wValueLength, wType, key, value, children.
struct VersionNode
{
    QString key;
    quint16 type = 0;
    QByteArray value;
    QVector<VersionNode> children;

    // Text values count their length in UTF-16 units and end with a NUL.
    QString text() const
    {
        QString result;
        for (int i = 0; i + 1 < value.size(); i += 2) {
            const QChar c(quint16(quint8(value[i]) | quint8(value[i + 1]) << 8));
            if (c.isNull())
                break;
            result += c;
        }
        return result;
    }

    const VersionNode *child(const QString &name) const
    {
        for (const VersionNode &node : children) {
            if (node.key == name)
                return &node;
        }
        return nullptr;
    }

    QStringList childKeys() const
    {
        QStringList keys;
        for (const VersionNode &node : children)
            keys << node.key;
        return keys;
    }
};

inline bool parseVersionNode(const QByteArray &data, int begin, int limit, VersionNode &node, int &next)
{
    Reader header(data, begin, limit);
    const quint16 length = header.word();
    const quint16 valueLength = header.word();
    node.type = header.word();
    if (!header.ok() || length < 6 || begin + length > limit)
        return false;

    Reader reader(data, header.position(), begin + length);
    node.key = reader.string();
    reader.align();
    node.value = reader.bytes(node.type == 1 ? valueLength * 2 : valueLength);
    reader.align();
    while (reader.ok() && !reader.atEnd()) {
        VersionNode child;
        int childEnd = 0;
        if (!parseVersionNode(data, reader.position(), begin + length, child, childEnd))
            return false;
        node.children << child;
        reader.seek(childEnd);
        reader.align();
    }
    next = begin + length;
    return reader.ok();
}

inline quint32 dwordAt(const QByteArray &data, int offset)
{
    Reader reader(data, offset);
    return reader.dword();
}

#endif // RESFILE_H
