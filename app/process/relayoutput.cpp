/*
 * Cuts raw output at newlines and tests single lines against a pattern; the caller's buffer
 * carries an unfinished line between calls.
 */
#include "process/relayoutput.h"

#include <QRegularExpression>

namespace {

// Far longer than any line the relay logs.
const int maxLineLength = 4096;

} // namespace

bool reportsClientChange(const QByteArray &line)
{
    // The trailing \s* accepts the '\r' that takeLines() leaves when a line ends in "\r\n".
    static const QRegularExpression clientLine(QStringLiteral("\\bClient #\\d+ (dis)?connected\\s*$"));
    return clientLine.match(QString::fromUtf8(line)).hasMatch();
}

QList<QByteArray> takeLines(QByteArray *buffer)
{
    QList<QByteArray> lines;
    int start = 0;
    for (int end; (end = buffer->indexOf('\n', start)) >= 0; start = end + 1)
        lines.append(buffer->mid(start, end - start));
    // For "ab\ncd", start is 3 here, so "cd" stays.
    buffer->remove(0, start);
    if (buffer->size() > maxLineLength)
        buffer->clear();
    return lines;
}
