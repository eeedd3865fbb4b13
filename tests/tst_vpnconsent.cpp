// How Android's answers read when the PC looks at the tunnel app's VPN consent, gives it, and
// looks for another app's always-on VPN: the words of AOSP's "appops" and "settings" commands,
// over shell_v2 (two streams) and the raw shell (one), and adb's own failures.

#include "cycle/vpnconsent.h"

#include <QtTest>

// Feeds canned command output to the parsers for VPN consent, granting it, always-on VPN and
// lockdown, and compares what they return with the expected value. A slot named with _data fills a
// table, and Qt Test runs the slot of the same name once per row. The inputs are whether the
// command ended normally, its standard output and its standard error; commands() has no table and
// checks the command lines themselves. The metatype declarations let the enums travel through the
// tables, which store values as QVariant.
Q_DECLARE_METATYPE(VpnConsent)
Q_DECLARE_METATYPE(ConsentGrant)
Q_DECLARE_METATYPE(AlwaysOnVpn::Kind)
Q_DECLARE_METATYPE(VpnLockdown)

namespace {

// Begins with an empty line and an exception header, so the telling words sit inside a longer text
// and not at its start. The rows put it in either stream and expect the same answer, NoRight when
// reading and Refused when granting.
const QString denial = QStringLiteral("\nException occurred while executing 'set':\njava.lang.SecurityException: uid 2000 "
                                      "does not have android.permission.MANAGE_APP_OPS_MODES.\n\tat android.app.ContextImpl"
                                      ".enforce(ContextImpl.java:2138)\n");
const QString unknownOp = QStringLiteral("Error: Unknown operation string: ACTIVATE_VPN\n");
const QString noAppops = QStringLiteral("/system/bin/sh: appops: not found\n");
// Comes from adb on the PC and not from Android, so it tells nothing about the consent or the
// settings; each table expects Unknown for it.
const QString offline = QStringLiteral("error: device offline\n");

} // namespace

class TestVpnConsent : public QObject
{
    Q_OBJECT

private slots:
    void commands();
    void consent_data();
    void consent();
    void grant_data();
    void grant();
    void alwaysOn_data();
    void alwaysOn();
    void lockdown_data();
    void lockdown();
};

// The lines go to the terminal's shell as they are: our package and op, nothing else.
void TestVpnConsent::commands()
{
    QCOMPARE(vpnConsentQuery().join(' '), QString("appops get com.genymobile.gnirehtet ACTIVATE_VPN"));
    QCOMPARE(vpnConsentGrant().join(' '), QString("appops set com.genymobile.gnirehtet ACTIVATE_VPN allow"));
    QCOMPARE(alwaysOnVpnQuery().join(' '), QString("settings get secure always_on_vpn_app"));
    QCOMPARE(alwaysOnLockdownQuery().join(' '), QString("settings get secure always_on_vpn_lockdown"));
}

void TestVpnConsent::consent_data()
{
    // Rows stream their values in this column order, and the names must match those in QFETCH. The
    // string literals land in QString columns because Qt Test stores a const char pointer as a
    // QString.
    QTest::addColumn<bool>("endedNormally");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("error");
    QTest::addColumn<VpnConsent>("consent");

    const auto allowed = VpnConsent::Allowed;
    const auto notAllowed = VpnConsent::NotAllowed;
    const auto noRight = VpnConsent::NoRight;
    const auto unknown = VpnConsent::Unknown;
    // Only the mode after the op's name counts; the times that follow it don't change the answer.
    QTest::newRow("given, used since") << true << "ACTIVATE_VPN: allow; time=+4m12s345ms ago\n" << "" << allowed;
    QTest::newRow("given from the shell") << true << "ACTIVATE_VPN: allow\n" << "" << allowed;
    QTest::newRow("given, CR LF") << true << "ACTIVATE_VPN: allow; time=+2s ago\r\n" << "" << allowed;
    QTest::newRow("running") << true << "ACTIVATE_VPN: allow; time=+1h2m ago (running)\n" << "" << allowed;
    QTest::newRow("refused") << true << "ACTIVATE_VPN: ignore; rejectTime=+1m2s ago\n" << "" << notAllowed;
    // Both times are present, so the row shows that the current mode, ignore, decides and not a
    // past use.
    QTest::newRow("allowed once, refused since")
            << true << "ACTIVATE_VPN: ignore; time=+3d1h ago; rejectTime=+5s ago\n" << "" << notAllowed;
    QTest::newRow("reset") << true << "ACTIVATE_VPN: default\n" << "" << notAllowed;
    QTest::newRow("never given") << true << "No operations.\nDefault mode: ignore\n" << "" << notAllowed;
    QTest::newRow("never given, before Android 10") << true << "No operations.\n" << "" << notAllowed;
    // The uid's mode overrides the package's, in Android as here.
    QTest::newRow("uid's mode too") << true << "Uid mode: ACTIVATE_VPN: allow\nACTIVATE_VPN: allow; time=+9s ago\n"
                                    << "" << allowed;
    // The two lines disagree here, and the uid's ignore wins over the package's allow. A parser
    // that took the last line, or any allow it found, would answer Allowed.
    QTest::newRow("uid's mode refuses") << true << "Uid mode: ACTIVATE_VPN: ignore\nACTIVATE_VPN: allow\n" << ""
                                        << notAllowed;
    QTest::newRow("right withheld") << true << "" << denial << noRight;
    QTest::newRow("right withheld, raw shell") << true << denial << "" << noRight;
    QTest::newRow("reading withheld") << true << "" << "java.lang.SecurityException: uid 2000 does not have "
                                                      "android.permission.GET_APP_OPS_STATS.\n" << noRight;
    QTest::newRow("op unknown") << true << "" << unknownOp << noRight;
    QTest::newRow("no appops command") << true << noAppops << "" << noRight;
    QTest::newRow("no get") << true << "Unknown command: get\n" << "" << noRight;
    // The words decide, not the exit code: none of these told anything of the consent.
    QTest::newRow("app missing") << true << "" << "Error: No UID for com.genymobile.gnirehtet in user 0\n" << unknown;
    QTest::newRow("device gone") << true << "" << offline << unknown;
    // The same output with a normal end is Allowed in the row "given from the shell"; the abnormal
    // end alone turns it into Unknown.
    QTest::newRow("killed at its bound") << false << "ACTIVATE_VPN: allow\n" << "" << unknown;
    QTest::newRow("nothing at all") << true << "" << "" << unknown;
    QTest::newRow("mode not known") << true << "ACTIVATE_VPN: mode=7\n" << "" << unknown;
    QTest::newRow("garbled") << true << "ACTIV\u00c5TE_VPN: all\u00f8w; ti\n" << "" << unknown;
    QTest::newRow("cut short") << true << "ACTIVATE_V" << "" << unknown;
    QTest::newRow("another op's line") << true << "RUN_IN_BACKGROUND: allow\n" << "" << unknown;
    QTest::newRow("both forms at once") << true << "No operations.\nACTIVATE_VPN: allow\n" << "" << unknown;
    // Unrecognised error text outweighs a well-formed allow line, so consent is not reported on a
    // doubtful answer.
    QTest::newRow("allowed, then an error") << true << "ACTIVATE_VPN: allow\n" << "Error: something odd\n" << unknown;
}

void TestVpnConsent::consent()
{
    QFETCH(bool, endedNormally);
    QFETCH(QString, output);
    QFETCH(QString, error);
    QFETCH(VpnConsent, consent);

    QCOMPARE(vpnConsentFrom(endedNormally, output, error), consent);
}

void TestVpnConsent::grant_data()
{
    QTest::addColumn<bool>("endedNormally");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("error");
    QTest::addColumn<ConsentGrant>("grant");

    QTest::newRow("given") << true << "" << "" << ConsentGrant::Given;
    // A lone CR LF counts as no output, and for the set command silence means success. The query's
    // table treats silence as Unknown.
    QTest::newRow("given, raw shell's empty line") << true << "\r\n" << "" << ConsentGrant::Given;
    QTest::newRow("right withheld") << true << "" << denial << ConsentGrant::Refused;
    QTest::newRow("right withheld, raw shell") << true << denial << "" << ConsentGrant::Refused;
    QTest::newRow("op unknown") << true << "" << unknownOp << ConsentGrant::Refused;
    QTest::newRow("no appops command") << true << "" << noAppops << ConsentGrant::Refused;
    QTest::newRow("no set") << true << "Error: Unknown command: set\n" << "" << ConsentGrant::Refused;
    // A missing app is no proof that the shell lacks the right, so this is kept apart from
    // Refused.
    QTest::newRow("app missing") << true << "" << "Error: No UID for com.genymobile.gnirehtet in user 0\n"
                                 << ConsentGrant::Unknown;
    QTest::newRow("device gone") << true << "" << offline << ConsentGrant::Unknown;
    // Both streams look just as they do after a success, so endedNormally has to be checked before
    // silence is read as Given.
    QTest::newRow("killed at its bound") << false << "" << "" << ConsentGrant::Unknown;
    QTest::newRow("garbled") << true << "\x01\x02ok?\n" << "" << ConsentGrant::Unknown;
}

void TestVpnConsent::grant()
{
    QFETCH(bool, endedNormally);
    QFETCH(QString, output);
    QFETCH(QString, error);
    QFETCH(ConsentGrant, grant);

    QCOMPARE(consentGrantFrom(endedNormally, output, error), grant);
}

void TestVpnConsent::alwaysOn_data()
{
    QTest::addColumn<bool>("endedNormally");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("error");
    QTest::addColumn<AlwaysOnVpn::Kind>("kind");
    // The package is compared for None and Unknown too, where it must be empty, so that no
    // rejected text gets out through it.
    QTest::addColumn<QString>("package");

    QTest::newRow("another app") << true << "com.example.vpn\n" << "" << AlwaysOnVpn::Named << "com.example.vpn";
    QTest::newRow("another app, CR LF") << true << "org.strongswan.android\r\n" << "" << AlwaysOnVpn::Named
                                        << "org.strongswan.android";
    QTest::newRow("ours") << true << "com.genymobile.gnirehtet\n" << "" << AlwaysOnVpn::Named
                          << "com.genymobile.gnirehtet";
    // The settings command prints the word null for a key with no value, so it must not be taken
    // for a package's name.
    QTest::newRow("none") << true << "null\n" << "" << AlwaysOnVpn::None << "";
    QTest::newRow("cleared") << true << "\n" << "" << AlwaysOnVpn::None << "";
    QTest::newRow("device gone") << true << "" << offline << AlwaysOnVpn::Unknown << "";
    QTest::newRow("killed at its bound") << false << "com.example.vpn\n" << "" << AlwaysOnVpn::Unknown << "";
    QTest::newRow("no settings command") << true << "/system/bin/sh: settings: not found\n" << ""
                                         << AlwaysOnVpn::Unknown << "";
    QTest::newRow("an exception") << true << "" << "Exception occurred while executing 'get':\n"
                                  << AlwaysOnVpn::Unknown << "";
    // It goes into the log and the window: only a package's name passes.
    QTest::newRow("garbled") << true << "com.exa\x07mple;rm -rf\n" << "" << AlwaysOnVpn::Unknown << "";
    // Both lines are valid names, yet the answer is Unknown: the parser must not pick the first.
    QTest::newRow("two lines") << true << "com.example.vpn\ncom.example.other\n" << "" << AlwaysOnVpn::Unknown << "";
}

void TestVpnConsent::alwaysOn()
{
    QFETCH(bool, endedNormally);
    QFETCH(QString, output);
    QFETCH(QString, error);
    QFETCH(AlwaysOnVpn::Kind, kind);
    QFETCH(QString, package);

    const AlwaysOnVpn vpn = alwaysOnVpnFrom(endedNormally, output, error);
    QCOMPARE(vpn.kind, kind);
    QCOMPARE(vpn.package, package);
}

void TestVpnConsent::lockdown_data()
{
    QTest::addColumn<bool>("endedNormally");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("error");
    QTest::addColumn<VpnLockdown>("lockdown");

    QTest::newRow("on") << true << "1\n" << "" << VpnLockdown::On;
    QTest::newRow("off") << true << "0\n" << "" << VpnLockdown::Off;
    QTest::newRow("never set") << true << "null\n" << "" << VpnLockdown::Off;
    QTest::newRow("on, CR LF") << true << "1\r\n" << "" << VpnLockdown::On;
    QTest::newRow("device gone") << true << "" << offline << VpnLockdown::Unknown;
    QTest::newRow("killed at its bound") << false << "1\n" << "" << VpnLockdown::Unknown;
    // Starts with a 1 and ends with a 0, so a parser that looked at one character would guess; the
    // whole line has to match.
    QTest::newRow("garbled") << true << "1\u00ff0\n" << "" << VpnLockdown::Unknown;
}

void TestVpnConsent::lockdown()
{
    QFETCH(bool, endedNormally);
    QFETCH(QString, output);
    QFETCH(QString, error);
    QFETCH(VpnLockdown, lockdown);

    QCOMPARE(vpnLockdownFrom(endedNormally, output, error), lockdown);
}

// No application object is created; the parsers take plain strings and need no event loop. The
// .moc include below is needed because the Q_OBJECT class is defined in this .cpp file.
QTEST_APPLESS_MAIN(TestVpnConsent)
#include "tst_vpnconsent.moc"
