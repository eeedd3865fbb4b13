#ifndef RELAYOUTPUT_H
#define RELAYOUTPUT_H

#include <QByteArray>
#include <QList>

// Whether a line of the relay's log tells of the terminal's tunnel client coming or going
// ("... INFO TunnelServer: Client #3 connected", "... Client #3 disconnected").
bool reportsClientChange(const QByteArray &line);

// Takes the whole lines off the front of what the relay wrote so far and returns them,
// without their line ends; a partial line stays. A line longer than any log line is
// dropped rather than held.
QList<QByteArray> takeLines(QByteArray *buffer);

#endif // RELAYOUTPUT_H
