#ifndef CLIENTSTART_H
#define CLIENTSTART_H

#include <QString>
#include <QStringList>
#include <QtGlobal>

// The terminal's tunnel client is the relay's Android app; a stopped one is started from the
// PC as the relay's own runner starts it, and a client that runs ignores the start.
inline const QString tunnelAppPackage = QStringLiteral("com.genymobile.gnirehtet");

// How the app's release takes its START and STOP: since 2.4 an activity (Android no longer lets
// a broadcast start its service), up to 2.3 a broadcast receiver, which later releases lack.
enum class ClientForm { Activity, Broadcast };

// The shell command on the terminal that starts (or stops) the client in the given form; the
// start names the PC's DNS servers, when there are any, for the terminal's queries.
QStringList clientCommand(ClientForm form, bool start, const QStringList &dnsServers);

// What Android answered a start or a stop.
enum class ClientAnswer {
    Unknown,          // adb's own failure, a run killed at its bound, words not known
    Started,          // the activity took the intent
    Broadcast,        // a broadcast went out: received or not, Android says the same
    ActivityMissing,  // no such activity: a release up to 2.3, or no app at all
    Refused           // the shell may not start it (WRITE_SECURE_SETTINGS withheld)
};

// Android's words decide, on either stream: "am" exits 0 after some errors on some versions.
ClientAnswer clientAnswerFrom(bool endedNormally, const QString &output, const QString &error);

// The PC's DNS servers that the terminal can reach, in the order given: IPv4 only (the app
// knows no other), no loopback, each once, in its plain dotted form.
QStringList dnsServersForTerminal(const QStringList &candidates);

// Whether the app is installed on the terminal, as "pm path" told.
enum class AppPresence { Unknown, Installed, Missing };

// What the PC does next for the terminal's tunnel client.
enum class ClientCall {
    None,
    Start,       // START in the form that the app's release takes
    Restart,     // STOP, then START: a running client tries the relay only every 5 s
    AskPackage   // "pm path", once per plug-in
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
    bool seenInTunnel = false;      // since the plug-in
    bool restarted = false;         // since the plug-in
    bool refused = false;           // Android refused a start of this plug-in
    bool dnsChanged = false;        // the PC's DNS servers changed while the terminal was in
};

// A client that has not come in so long after our rule was set at a plug-in is most likely a
// running one that waits for its next try: a fresh one tries at once.
const qint64 clientRestartAfterRuleMs = 300;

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
