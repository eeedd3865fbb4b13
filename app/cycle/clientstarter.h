#ifndef CLIENTSTARTER_H
#define CLIENTSTARTER_H

#include "cycle/clientstart.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QStringList>

class ProcessHelper;
class QTimer;
struct RunResult;

// Starts the terminal's tunnel client from the PC when it stays out of the tunnel (after a
// replug, a reboot or an update its app often stays stopped), as the relay's own runner does,
// so that nobody has to walk to the terminal; restarts a running one that waits for its next
// try; and asks once per plug-in whether the app is there at all. Each call is one adb run
// beside the checks, never waited for.
class ClientStarter : public QObject
{
    Q_OBJECT

public:
    explicit ClientStarter(ProcessHelper &processHelper, QObject *parent = nullptr);

    // The device went away: the next one is a new plug-in, started and asked about afresh.
    void deviceGone();
    // The terminal plugged in now, as adb names it: its VPN consent is remembered by it.
    void setTerminal(const QString &serial) { terminal = serial; }
    // After each list of a check: starts the client, or asks for its package, when that is due.
    // ruleStands: our rule is listed and our relay listens; ruleJustSet: by this check.
    void checked(bool ruleStands, bool ruleJustSet, bool inTunnel, qint64 awayMs);
    // The PC's DNS servers for the terminal's queries, named by the next start. When they
    // change while the terminal is in the tunnel, its client is started again with them.
    void setDnsServers(const QStringList &servers);
    // The app is known not to be installed on the terminal plugged in now.
    bool appMissing() const { return app == AppPresence::Missing; }
    // Android refused the start to adb's shell on the terminal plugged in now.
    bool startRefused() const { return refused; }
    // The app's VPN consent could not be given from the PC: its dialog waits for a tap.
    bool consentNeeded() const { return consent == Consent::Needed; }
    // Another app is the terminal's always-on VPN (its package; empty: none known), and
    // whether it blocks the traffic outside it.
    QString otherVpn() const { return alwaysOn.package; }
    bool otherVpnLockdown() const { return alwaysOn.lockdown; }

signals:
    // For the log: each start and stop with its outcome, a missing app once per plug-in.
    void event(const QString &text);
    // A check is due before the next poll: whether a restart is needed.
    void checkWanted();

private:
    friend class TestMainWindow;  // draws the named state with a long name

    // Sends START or STOP in the form known for this plug-in; its answer goes to startAnswered().
    void send(ClientCall call, bool start);
    void startAnswered(ClientCall call, int sentPlugIn, const RunResult &result);
    void packageAnswered(int sentPlugIn, const RunResult &result);
    // The first start of a plug-in goes after the app's VPN consent is read, and given where
    // it is not: a start then raises no dialog on the terminal.
    void askConsent();
    void consentRead(int sentPlugIn, const RunResult &result);
    void consentGiven(int sentPlugIn, const RunResult &result);
    void sendFirstStart();
    // Whether another app is the always-on VPN, which refuses ours without a word.
    void askAlwaysOn();
    void alwaysOnRead(int sentPlugIn, const RunResult &result);
    void lockdownRead(int sentPlugIn, const RunResult &result);

    ProcessHelper &processHelper;
    QTimer *restartCheck;
    ClientCall running = ClientCall::None;
    bool stopping = false;  // the STOP of a restart is under way
    QStringList sentDns;    // named by the start under way
    int plugIn = 0;         // counts the device's goings, so that a late answer finds its plug-in
    QStringList dnsServers;
    bool dnsKnown = false;    // read at least once
    bool dnsChanged = false;  // while the terminal was in: a restart with the new ones is due
    bool inTunnel = false;    // at the latest check
    QString terminal;
    // Terminals whose consent allowed at a plug-in of this run: not asked again while their
    // client keeps coming in (it lasts until the app is reinstalled).
    QSet<QString> consentFound;
    enum class Consent { NotAsked, Asked, Needed };
    Consent consent = Consent::NotAsked;
    struct {
        bool asked = false;
        QElapsedTimer since;  // the latest read
        QString package;
        bool lockdown = false;
    } alwaysOn;
    // What this plug-in has seen and been sent.
    ClientForm form = ClientForm::Activity;
    int startsSent = 0;
    QElapsedTimer lastStart;
    AppPresence app = AppPresence::Unknown;
    bool packageAsked = false;
    bool seenInTunnel = false;
    bool restarted = false;
    bool refused = false;
};

#endif // CLIENTSTARTER_H
