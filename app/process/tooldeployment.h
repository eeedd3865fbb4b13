#ifndef TOOLDEPLOYMENT_H
#define TOOLDEPLOYMENT_H

#include <QString>

// A tool's file in the temporary folder, where it is deployed and run ("adb.exe",
// "gnirehtet.exe"); empty when there is no temporary folder, so that nothing is looked for
// or written in the root directory.
QString deployedToolPath(const QString &fileName);

// Copies the bundled tools (adb and its libraries, the relay) into the temporary folder,
// where the runner starts them; a tool already there and identical is kept.
void deployTools();

// One tool: an empty or missing source leaves the destination as it is, and a link planted
// at the destination is never written through.
void copyResourceFile(const QString &source, const QString &destination);

#endif // TOOLDEPLOYMENT_H
