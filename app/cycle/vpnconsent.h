#ifndef VPNCONSENT_H
#define VPNCONSENT_H

#include <QString>
#include <QStringList>

// Android keeps the user's "OK" to a VPN app as the app-op ACTIVATE_VPN of its package; once it
// allows, the app's activity starts its tunnel without the system's dialog. Its default is
// "ignore". adb's shell may read and set it on stock Android (MANAGE_APP_OPS_MODES).
inline const QString vpnConsentOp = QStringLiteral("ACTIVATE_VPN");

// The shell commands on the terminal: the tunnel app's consent read and given, and the system's
// always-on VPN (another app's refuses every other VPN's start without a word) and its lockdown.
QStringList vpnConsentQuery();
QStringList vpnConsentGrant();
QStringList alwaysOnVpnQuery();
QStringList alwaysOnLockdownQuery();

// What "appops get PACKAGE ACTIVATE_VPN" told.
enum class VpnConsent {
    Unknown,     // adb's own failure, a run killed at its bound, no app, words not known
    Allowed,     // a start brings the tunnel up with nothing on the terminal's screen
    NotAllowed,  // never given (the default mode), refused, or reset: a start raises the dialog
    NoRight      // the shell may not manage app-ops, or this Android has no such command or op:
                 // only a tap on the terminal gives it
};

// Android's words decide, on either stream: the raw shell mixes them and gives no exit code.
// A "Uid mode:" line, when there is one, overrides the package's mode, as it does in Android.
VpnConsent vpnConsentFrom(bool endedNormally, const QString &output, const QString &error);

// What "appops set PACKAGE ACTIVATE_VPN allow" told.
enum class ConsentGrant {
    Unknown,  // adb's own failure, a killed run, no app, words not known
    Given,    // silent, as a set that worked is
    Refused   // the shell may not manage app-ops, or no such command or op
};

ConsentGrant consentGrantFrom(bool endedNormally, const QString &output, const QString &error);

// The always-on VPN's package, as "settings get secure always_on_vpn_app" told.
struct AlwaysOnVpn {
    enum Kind {
        Unknown,  // adb's own failure, a killed run, an error or words that name no package
        None,     // "null" or empty: no always-on VPN
        Named     // this package is the always-on VPN (it may be ours)
    };
    Kind kind = Unknown;
    QString package;
};

AlwaysOnVpn alwaysOnVpnFrom(bool endedNormally, const QString &output, const QString &error);

// Whether the always-on VPN blocks the terminal's traffic outside it ("always_on_vpn_lockdown").
enum class VpnLockdown { Unknown, Off, On };

VpnLockdown vpnLockdownFrom(bool endedNormally, const QString &output, const QString &error);

#endif // VPNCONSENT_H
