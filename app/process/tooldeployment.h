#ifndef TOOLDEPLOYMENT_H
#define TOOLDEPLOYMENT_H

#include <QString>

// Copies the bundled tools (adb and its libraries, the relay) into the temporary folder,
// where the runner starts them; a tool already there and identical is kept.
void deployTools();

// One tool: an empty or missing source leaves the destination as it is, and a link planted
// at the destination is never written through.
void copyResourceFile(const QString &source, const QString &destination);

#endif // TOOLDEPLOYMENT_H
