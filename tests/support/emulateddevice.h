#ifndef EMULATEDDEVICE_H
#define EMULATEDDEVICE_H

#include "reverseconnection.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>

class QTcpServer;
class QTcpSocket;

// An Android device as adb's host server sees it over TCP ("adb connect
// 127.0.0.1:PORT"). It speaks adb's transport protocol, by default without
// authentication, and offers what Тернил.Интернет uses: the reverse service
// (forward, norebind, list-forward, killforward, killforward-all), "tcp:PORT"
// streams from the host answered by an echo, connections from the device
// through a reverse rule, and the few shell commands that reach the terminal's
// tunnel app, its VPN consent and the always-on VPN setting (see runShellCommand).
// Single-threaded: everything runs in the event loop of the thread it lives in.
//
// How adb 29.0.6 treats it (see tst_emulateddevice): when the device is unplugged
// the server lists it as "offline" and commands for it fail ("error: device
// offline"); the server drops its forwards of that device, and the device (as
// adbd does) its reverse rules. The server retries about a second after the drop,
// then every 10 s, and forgets the device after about a minute. "adb connect" for
// an offline entry only answers "already connected"; "adb disconnect" first makes
// it connect at once. A new server knows no TCP device until "adb connect".
//
// What adb 29.0.6 says, measured against this device (exit code 1 each time; "adb
// reverse --list" and "adb get-state" print "error: ...", "adb reverse"/"adb
// forward" with a rule print "adb: error: ..."; every text ends with a line break):
//   no device at all     error: no devices/emulators found
//   -s SERIAL not listed error: device 'SERIAL' not found
//   two entries, no -s   error: more than one device/emulator   (offline ones count)
//   offline              error: device offline
//   unauthorized         error: device unauthorized.
//                        This adb server's $ADB_VENDOR_KEYS is not set
//                        Try 'adb kill-server' if that seems wrong.
//                        Otherwise check for a confirmation dialog on your device.
//   authorizing          error: device still authorizing   (seen only with a device
//                        slower to answer a signature than this one, see below)
// "adb devices" prints "List of devices attached", one "SERIAL<TAB>STATE" line per
// entry sorted by serial, then an empty line. "adb connect" always exits 0 and
// answers on stdout: "connected to SERIAL", "failed to authenticate to SERIAL"
// (unauthorized), "failed to connect to SERIAL" (no CNXN within about 10 s, also
// when still authorizing then) or "already connected to SERIAL".
//
// Unauthorized (setAuthorizationRequired): the device answers CNXN with AUTH TOKEN
// and every signature with a fresh token; once the host has sent its public key,
// the user is being asked. adb connect returns as soon as the host has run out of
// keys, and adb lists the device as "unauthorized". "authorizing" lasts only while
// the host signs (a few milliseconds here): it shows only with a device slower to
// answer a signature than this one. adb 29.0.6 keeps its key pair in
// $HOME/.android (made at server start when missing; ANDROID_SDK_HOME is ignored),
// so RealAdb::setHome keeps tests away from the user's keys. After allowDebugging()
// the server takes the device online on the same connection within about 15 ms:
// the first "adb get-state" after the tap nearly always answers "device".
//
// Not answering (setAnswering(false)): a hung adbd or a flaky cable. The host's
// requests (CNXN, AUTH, OPEN) are taken in and dropped; nothing answers them later
// either, as with a real hung adbd, so the adb client that sent one waits until its
// caller kills it. Streams already open keep flowing. An online device stays listed
// as "device" (watched for 3 minutes), "adb forward" is still set (it is the
// server's own listener) but a connection through it gets no answer, and after
// setAnswering(true) the very next command is answered. A device that is not
// answering when adb connects is a ghost entry: listed as "offline" and kept so
// (watched for 3 minutes; an unplugged device is forgotten after about one).
class EmulatedDevice : public QObject
{
    Q_OBJECT

public:
    explicit EmulatedDevice(QObject *parent = nullptr);
    ~EmulatedDevice() override;

    // Listens on 127.0.0.1:port (0 picks a free one, replugging reuses the last).
    bool plugIn(quint16 port = 0);
    // Drops the host's connection and stops listening, as pulling the cable does.
    void unplug();
    bool isPluggedIn() const;
    quint16 port() const { return listenPort; }
    // The name adb gives the device after "adb connect".
    QString serial() const;
    // True once the host's CNXN was answered on the current connection.
    bool isHostConnected() const { return online; }

    // Off: the host's requests go unanswered for good (see above). On again: new
    // requests are answered; a ghost needs a new connection ("adb disconnect").
    void setAnswering(bool answering)
    {
        if (!answering)
            unanswered.clear();
        this->answering = answering;
    }
    bool isAnswering() const { return answering; }
    // The services the host asked for since the device stopped answering ("reverse:list-forward").
    QStringList unansweredRequests() const { return unanswered; }

    // Whether the user must still allow USB debugging; taken into account at the
    // host's next CNXN.
    void setAuthorizationRequired(bool required) { authorizationRequired = required; }
    // True while the host's public key waits for the user's answer.
    bool isAskingUser() const { return askingUser; }
    // The user taps "allow" (always, from this computer): the waiting host is let
    // in on its connection, and later connections without asking. The device does
    // not check the host's signatures, it stops asking for them.
    void allowDebugging();

    // adb's shell service: with shell_v2 listed (the default; taken into account at the host's
    // next CNXN) adb 29 asks for "shell,v2,raw:CMD" and reads stdout, stderr and the exit code
    // in packets; without it, the old raw "shell:CMD" stream, whose exit code adb cannot know.
    void setShellV2(bool on) { shellV2 = on; }
    // Whether the tunnel app (com.genymobile.gnirehtet) is installed: its START and STOP
    // reach it (tunnelAppSwitched) and "pm path" finds it only then.
    void setTunnelAppInstalled(bool installed) { appInstalled = installed; }
    // The app's release decides how it is started: since 2.4 "am start" of its activity, up to
    // 2.3 "am broadcast" to its receiver; each answers the other form as Android does (the
    // activity does not exist; a broadcast nobody receives is "completed" all the same).
    enum class AppRelease { V2_5_1, V2_3 };
    void setTunnelAppRelease(AppRelease release) { appRelease = release; }
    // Whether adb's shell holds WRITE_SECURE_SETTINGS, which the activity demands (withheld on
    // MIUI with «Отладка по USB (настройки безопасности)» off).
    void setShellMayStartApp(bool may) { shellMayStartApp = may; }
    // The app's VPN consent: Android's app-op ACTIVATE_VPN of its package, set to allow when the
    // user taps OK in the system's dialog. Unset is a fresh install's: no entry, and the op's
    // default mode, ignore. Allow by default here, as on a terminal whose user tapped OK once.
    // While it does not allow, a START raises the dialog instead of reaching the app (AOSP's
    // Vpn.prepare notes the op: an unset one is listed as "ignore; rejectTime=…" from then on),
    // and the client stays off until tapConsentOk(). "appops get/set" read and set it as
    // AppOpsService does; setting the default mode to an op with no times drops its entry.
    // The op is kept across setTunnelAppInstalled: a test of a reinstall sets Unset itself.
    enum class VpnOpMode { Unset, Allow, Ignore, Deny, Default };
    void setVpnConsent(VpnOpMode mode);
    VpnOpMode vpnConsent() const { return vpnOp; }
    // The system's VPN dialog is on the terminal's screen, waiting for the user.
    bool consentDialogShown() const { return consentDialog; }
    // The user taps OK: the op allows and the waiting START reaches the app. False when no
    // dialog was shown.
    bool tapConsentOk();
    // The user taps Cancel: the dialog goes, the op and the client stay as they are.
    bool tapConsentCancel()
    {
        const bool shown = consentDialog;
        consentDialog = false;
        return shown;
    }
    // Whether adb's shell holds MANAGE_APP_OPS_MODES (withheld on MIUI without «Отладка по USB
    // (настройки безопасности)», on ColorOS with permission monitoring): without it "appops get"
    // and "appops set" answer a SecurityException and exit with 255.
    void setShellMayManageAppOps(bool may) { shellMayManageAppOps = may; }
    // Whether the terminal's Android has the "appops" command at all.
    void setAppOpsCommand(bool present) { appOpsCommand = present; }
    // The system's always-on VPN, as the user sets it in Settings ("" for none), with or without
    // its lockdown. Another app's refuses every START of ours silently: no dialog, no tunnel.
    // "settings get secure always_on_vpn_app/_lockdown" read it: "null" for none (Android writes
    // "0" for the lockdown when the user switches it off, which reads the same).
    void setAlwaysOnVpn(const QString &package, bool lockdown);

    // The "--esa dnsServers" of the last START that reached the app ("" for none).
    QString tunnelAppDnsServers() const { return appDnsServers; }
    // A hung shell: its stream is opened and never answered, until the host closes it.
    void setShellHung(bool hung) { shellHung = hung; }
    // Every shell command the host asked for, oldest first.
    QStringList shellCommands() const { return shellLog; }
    void clearShellCommands() { shellLog.clear(); }

    // Reverse rules in adbd's order: (device-side local, host-side remote).
    QList<QPair<QString, QString>> reverseRules() const { return rules; }
    QString reverseRemote(const QString &local) const;
    // What "reverse:killforward-all" does, done from the device's side.
    void removeAllReverseRules() { rules.clear(); }

    // Everything the echo behind the device's tcp:PORT received, over all streams.
    QByteArray receivedOn(quint16 port) const { return received.value(port); }
    void clearReceived() { received.clear(); }

    // Connects to the device-side socket `local` (e.g. "localabstract:gnirehtet")
    // as an app on the device would: adbd turns that into an OPEN of the rule's
    // remote on the host. Returns nullptr when not connected or no rule exists.
    // The device owns the connection; deleting it earlier is fine.
    ReverseConnection *openReverse(const QString &local);

signals:
    void hostConnected();
    void hostDisconnected();
    // The host set a reverse rule for the device-side socket `local` (new or again).
    void reverseRuleSet(const QString &local);
    // The tunnel app received its START (true) or STOP (false).
    void tunnelAppSwitched(bool on);

private:
    struct Message
    {
        quint32 command = 0;
        quint32 arg0 = 0;
        quint32 arg1 = 0;
        QByteArray data;
    };

    // One stream, keyed by the device's local id.
    struct Stream
    {
        enum Kind { Service, Echo, Reverse };
        Kind kind = Service;
        quint32 remoteId = 0;   // the host's id; 0 while a device-opened stream waits
        quint16 echoPort = 0;
        QPointer<ReverseConnection> connection;
        QByteArray outgoing;    // not yet sent: one WRTE is in flight at a time
        bool awaitingOkay = false;
        bool closeWhenFlushed = false;
    };

    void acceptConnection();
    void readTransport();
    void dropTransport();
    bool takeMessage(Message *message);
    void handleMessage(const Message &message);
    void handleConnect(const Message &message);
    void handleAuth(const Message &message);
    void sendAuthToken();
    void acceptHost();
    void handleOpen(const Message &message);
    void handleOkay(const Message &message);
    void handleWrite(const Message &message);
    void handleClose(const Message &message);
    QByteArray runReverseService(const QString &request);
    // The stream's whole answer to "shell[,ARGS]:COMMAND", in v2 packets or raw.
    QByteArray runShellService(const QString &destination);
    struct ShellResult
    {
        QByteArray out;
        QByteArray err;
        int exitCode = 0;
    };
    ShellResult runShellCommand(const QString &command);
    ShellResult runAppOps(const QStringList &words);
    bool vpnPrepared();
    void announceRule(const QString &local);
    void send(quint32 command, quint32 arg0, quint32 arg1, const QByteArray &data = QByteArray());
    void queue(quint32 localId, const QByteArray &data);
    void flush(quint32 localId);
    void closeStreams();

    // For ReverseConnection.
    friend class ReverseConnection;
    void writeFromDevice(quint32 localId, const QByteArray &data);
    void closeFromDevice(quint32 localId);

    QTcpServer *server = nullptr;
    QTcpSocket *transport = nullptr;
    quint16 listenPort = 0;
    QByteArray inbox;
    bool online = false;
    bool answering = true;
    QStringList unanswered;
    bool authorizationRequired = false;
    bool authenticating = false;  // a token is out on this connection
    bool askingUser = false;
    quint32 hostMaxData = 0;
    quint32 nextLocalId = 1;
    QHash<quint32, Stream> streams;
    QList<QPair<QString, QString>> rules;
    QMap<quint16, QByteArray> received;
    bool shellV2 = true;
    bool appInstalled = true;
    AppRelease appRelease = AppRelease::V2_5_1;
    bool shellMayStartApp = true;
    QString appDnsServers;
    VpnOpMode vpnOp = VpnOpMode::Allow;
    QElapsedTimer vpnAccessTime;   // since the op last allowed a start
    QElapsedTimer vpnRejectTime;   // since it last refused one
    bool consentDialog = false;
    bool shellMayManageAppOps = true;
    bool appOpsCommand = true;
    QString alwaysOnVpnApp;
    int alwaysOnVpnLockdown = -1;  // never set
    bool shellHung = false;
    QStringList shellLog;
};

#endif // EMULATEDDEVICE_H
