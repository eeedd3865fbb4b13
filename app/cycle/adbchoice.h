#ifndef ADBCHOICE_H
#define ADBCHOICE_H

#include <QString>

// What is known, at a check's start, of the program holding adb's server port and of the
// two adb clients that could talk to it.
struct AdbChoiceFacts {
    QString ourProgram;     // the adb the program deployed
    QString ownerProgram;   // the port holder's file; empty when the port is free or the system does not tell
    bool ownerIsOurs = false;  // the holder runs our file, or a file of the same bytes
    QString cannotRun;      // why the holder's file may not be started by us; empty when it may
    int ourVersion = 0;     // the N of `adb version`'s "1.0.N" (the server's version); 0: no answer
    int ownerVersion = 0;
    bool ourSilent = false;  // ours runs but has not answered `adb version` again and again
};

struct AdbChoice {
    QString program;  // the adb that runs the check's commands
    QString refusal;  // why the holder's own client does not serve instead; empty when there is nothing to say
    bool operator==(const AdbChoice &other) const { return program == other.program && refusal == other.refusal; }
    bool operator!=(const AdbChoice &other) const { return !(*this == other); }
};

// The oldest adb that knows "reverse" (platform-tools 24, adb 1.0.36).
const int oldestAdbWithReverse = 36;

// A server is killed by every client of another version: a server of another program's adb
// is served by that program's own client, when it can be started and knows our commands.
AdbChoice chooseAdb(const AdbChoiceFacts &facts);

// The N of "Android Debug Bridge version 1.0.N", the first line of `adb version`; 0 when absent.
int adbVersionFromText(const QString &versionOutput);

// How long after its failures-th failed `adb version` a file is asked again: soon for a
// scanner's moment, then seldom.
int versionRetryDelayMs(int failures);

// Any program named adb counts as adb ("adb", "adb.exe", "ADB.EXE").
bool isAdbProgram(const QString &path);

#endif // ADBCHOICE_H
