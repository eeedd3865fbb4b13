#ifndef CLIENTSTART_H
#define CLIENTSTART_H

#include <QString>
#include <QtGlobal>

// The terminal's tunnel client is the relay's Android app; a stopped one is started from the
// PC by the broadcast that the relay's own runner sends, and a client that runs ignores it.
inline const QString tunnelAppPackage = QStringLiteral("com.genymobile.gnirehtet");

// Whether the app is installed on the terminal, as "pm path" told.
enum class AppPresence { Unknown, Installed, Missing };

// What the PC does next for the terminal's tunnel client.
enum class ClientCall {
    None,
    Start,      // "am broadcast ... START"
    AskPackage  // "pm path", once per plug-in
};

// How the terminal stands to the tunnel, as one check found it, and what was done for it
// since it was plugged in.
struct ClientFacts {
    bool ruleStands = false;        // our rule is listed and our relay listens
    bool ruleJustSet = false;       // this check's setup pass set the rule
    bool terminalInTunnel = false;
    qint64 awayMs = 0;              // out of the tunnel with our rule in place, for so long (or 0)
    int startsSent = 0;             // since the plug-in
    qint64 sinceLastStartMs = 0;    // when startsSent > 0
    AppPresence app = AppPresence::Unknown;
    bool packageAsked = false;      // since the plug-in, whatever the answer
    bool callRunning = false;       // a start or the package query is under way
};

// A client that has not come in for so long with our rule in place is started again.
const qint64 clientRestartAfterMs = 5000;
// After the first two starts of a plug-in, at most one in this time.
const qint64 clientStartIntervalMs = 30000;

ClientCall decideClientCall(const ClientFacts &facts);

// What "adb shell pm path PACKAGE" told: a "package:" line when it is installed, nothing
// when not (exit code 1 over shell_v2, 0 over the raw shell); adb's own failure (a device
// gone, a run killed at its bound) tells nothing.
AppPresence appPresenceFrom(bool endedNormally, const QString &output, const QString &error);

#endif // CLIENTSTART_H
