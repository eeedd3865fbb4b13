// The fixture, and the icon: its menu, look and tool tip.

#include "tst_tray.h"
#include "ui/traylook.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QTimer>

// Gives each test row a window of its own over a scripted adb, and checks what the tray icon, its
// menu and its tool tip show. Most tests push a status into the supervisor and read the icon
// straight afterwards; the last one changes the script and waits for the window's polling to bring
// the new state through. The two helpers between the fixture and the tests also serve the window
// tests of the same program, which rely on the menu order checked here.
void TestMainWindow::init()
{
    temp.reset(new TempLocation);
    // No device: every check fails fast, so the window is idle between polls.
    temp->setScript("* = exit:1\n");
    // Built only once the script is in place, so that its first check already meets the scripted
    // answers.
    window.reset(new Product);
}

void TestMainWindow::cleanup()
{
    // The window goes before the location, since its checks run the adb and script kept there.
    window.reset();
    temp.reset();
}

// Starts from an exposed window whatever the state asked for. A failed check in here returns only
// from this helper, so callers must ask QTest::currentTestFailed() before going on.
void TestMainWindow::bringTo(StartState state)
{
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    switch (state) {
    case Shown:
        break;
    case Hidden:
        window->hide();
        break;
    case Minimised:
        window->setWindowState(Qt::WindowMinimized);
        break;
    case Maximised:
        window->setWindowState(Qt::WindowMaximized);
        break;
    }
    QCoreApplication::processEvents();
    // Minimising ends with the window hidden in the tray yet still flagged as minimised, so
    // Minimised expects isVisible() false and isMinimized() true. Hidden gives false for both, and
    // Maximised is visible.
    QCOMPARE(window->isVisible(), state == Shown || state == Maximised);
    QCOMPARE(window->isMinimized(), state == Minimised);
}

// Returns the loop's exit code, so fallbackCode must differ from the code of a normal end: with
// 42, a result of 0 means the program ended by itself. The timer is local and dies on return, so a
// late fallback cannot end a later loop.
int TestMainWindow::execWithFallback(int fallbackMs, int fallbackCode)
{
    QTimer fallback;
    fallback.setSingleShot(true);
    connect(&fallback, &QTimer::timeout, qApp, [fallbackCode] { QCoreApplication::exit(fallbackCode); });
    fallback.start(fallbackMs);
    return QApplication::exec();
}

void TestMainWindow::menuEntries()
{
    QMenu *menu = window->trayIconMenu;
    QVERIFY(menu);
    // QSystemTrayIcon does not take ownership of its context menu, so the window has to own it.
    QCOMPARE(menu->parent(), window.get());

    const QList<QAction *> expected { window->minimizeAction, window->restoreAction, window->quitAction };
    // The order counts as well: the window tests pick their entries by index, 0 to minimise and 1
    // to restore.
    QCOMPARE(menu->actions(), expected);

    const QStringList texts { "Свернуть", "Восстановить", "Выход" };
    for (int i = 0; i < expected.size(); ++i) {
        QAction *action = expected.at(i);
        QCOMPARE(action->text(), texts.at(i));
        QCOMPARE(action->parent(), window.get());
        QVERIFY(!action->isSeparator());
        QVERIFY(action->icon().isNull());
        QVERIFY(action->shortcut().isEmpty());
        QVERIFY(action->isEnabled());
        QVERIFY(action->isVisible());
        QVERIFY(!action->isCheckable());
    }
}

void TestMainWindow::iconCarriesMenuAndLook()
{
    QSystemTrayIcon *icon = window->trayIcon;
    QVERIFY(icon);
    QCOMPARE(icon->parent(), window.get());
    QCOMPARE(icon->contextMenu(), window->trayIconMenu);
    QVERIFY(icon->isVisible());
    // Named from the start, before the first check has ended.
    QCOMPARE(icon->toolTip(), QStringLiteral("Тернил.Интернет — Настройка устройства..."));

    // The look of the state, not merely a path that happens to resolve to nothing.
    const QImage busy(":/images/tray-busy.png");
    // Two null images could compare equal, so both sides must hold a picture before the pixels are
    // compared.
    QVERIFY(!busy.isNull());
    QVERIFY(!icon->icon().isNull());
    // Pixmaps keep premultiplied pixels, so compare in that form.
    const QImage shown = icon->icon().pixmap(busy.size()).toImage();
    // The pixmap was asked for in the picture's own size, so no scaling blurs the comparison.
    QCOMPARE(shown.convertToFormat(QImage::Format_ARGB32_Premultiplied),
             busy.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    // The window's own icon stays the logo.
    const QImage logo(":/images/logo.png");
    QCOMPARE(window->windowIcon().pixmap(logo.size()).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
             logo.convertToFormat(QImage::Format_ARGB32_Premultiplied));
}

void TestMainWindow::iconFollowsTheState_data()
{
    QTest::addColumn<ConnectionStatus>("from");
    QTest::addColumn<ConnectionStatus>("to");

    QTest::newRow("connected, then lost") << Connected << DeviceNotFound;
    QTest::newRow("lost, then setting up") << DeviceNotFound << SettingUp;
    QTest::newRow("setting up, then connected") << SettingUp << Connected;
    QTest::newRow("connected, then a port taken") << Connected << RelayPortTaken;
    // Whether these two share a look is left to trayLook(); the test holds either way.
    QTest::newRow("from trouble to trouble") << DeviceNotFound << AdbServerFight;
}

// The icon changes with the look: what the tray shows is the look's own picture.
void TestMainWindow::iconFollowsTheState()
{
    QFETCH(ConnectionStatus, from);
    QFETCH(ConnectionStatus, to);

    const auto pixels = [](const QIcon &icon) {
        return icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    };
    window->supervisor.setStatus(from);
    // A QIcon's cache key stays the same as long as its contents are not replaced, which shows a
    // needless change that equal pixels would hide.
    const qint64 before = window->trayIcon->icon().cacheKey();
    QCOMPARE(pixels(window->trayIcon->icon()), pixels(trayLookIcon(trayLook(from))));
    window->supervisor.setStatus(to);
    QCOMPARE(pixels(window->trayIcon->icon()), pixels(trayLookIcon(trayLook(to))));
    // Holds in both directions: a new look must bring a new icon, and a status with the same look
    // must leave the icon untouched.
    QCOMPARE(window->trayIcon->icon().cacheKey() != before, trayLook(from) != trayLook(to));
}

void TestMainWindow::clickedMessageRestores_data()
{
    QTest::addColumn<StartState>("start");

    QTest::newRow("hidden") << Hidden;
    QTest::newRow("minimised") << Minimised;
}

// A click on a notification restores the window as «Восстановить» does.
void TestMainWindow::clickedMessageRestores()
{
    QFETCH(StartState, start);

    bringTo(start);
    if (QTest::currentTestFailed())
        return;
    QSignalSpy restored(window->restoreAction, &QAction::triggered);
    // The signal is emitted by hand in place of a real click. The spy on the menu's action shows
    // that the click goes through that same entry and triggers it once, not merely that the window
    // appears.
    emit window->trayIcon->messageClicked();
    QCoreApplication::processEvents();
    QCOMPARE(restored.count(), 1);
    QVERIFY(window->isVisible());
    QVERIFY(!window->isMinimized());
}

// Each text is written out in full, so that a changed wording or a status given another's text
// fails here.
void TestMainWindow::toolTipNamesTheState_data()
{
    QTest::addColumn<ConnectionStatus>("status");
    QTest::addColumn<QString>("toolTip");

    QTest::newRow("SettingUp") << SettingUp << "Тернил.Интернет — Настройка устройства...";
    QTest::newRow("DeviceNotFound") << DeviceNotFound << "Тернил.Интернет — Устройство не найдено";
    QTest::newRow("Connected") << Connected << "Тернил.Интернет — Интернет подключен";
    QTest::newRow("DebuggingNotAllowed") << DebuggingNotAllowed
                                         << "Тернил.Интернет — Разрешите отладку по USB на экране терминала";
    QTest::newRow("SeveralDevices") << SeveralDevices
                                    << "Тернил.Интернет — Несколько устройств: оставьте только терминал";
    QTest::newRow("RelayPortTaken") << RelayPortTaken
                                    << "Тернил.Интернет — Порт 31416 занят другой программой";
    QTest::newRow("RelayCannotStart") << RelayCannotStart << "Тернил.Интернет — Не удаётся запустить gnirehtet";
    QTest::newRow("AdbCannotStart") << AdbCannotStart << "Тернил.Интернет — Не удаётся запустить adb.exe";
    QTest::newRow("ServedElsewhere") << ServedElsewhere
                                     << "Тернил.Интернет — Терминал обслуживает другой пользователь";
    QTest::newRow("AdbPortTaken") << AdbPortTaken << "Тернил.Интернет — Порт adb занят другой программой";
    QTest::newRow("AdbServerFight") << AdbServerFight << "Тернил.Интернет — Мешает adb другой программы";
    QTest::newRow("TerminalNotConnected") << TerminalNotConnected
                                          << "Тернил.Интернет — Терминал не подключился к интернету";
    QTest::newRow("TerminalAppMissing") << TerminalAppMissing
                                        << "Тернил.Интернет — На терминале нет программы для интернета";
    QTest::newRow("PcOffline") << PcOffline << "Тернил.Интернет — Нет интернета на компьютере";
    QTest::newRow("TerminalStartRefused") << TerminalStartRefused
                                          << "Тернил.Интернет — Включите «Отладка по USB (настройки безопасности)»";
    QTest::newRow("TerminalConsentNeeded") << TerminalConsentNeeded
                                           << "Тернил.Интернет — Нажмите «ОК» в запросе VPN на экране терминала";
}

// The window is mostly hidden in the tray: the icon must say what the window would.
void TestMainWindow::toolTipNamesTheState()
{
    QFETCH(ConnectionStatus, status);
    QFETCH(QString, toolTip);

    // From another state, so that the tool tip has to change.
    window->supervisor.setStatus(status == Connected ? DeviceNotFound : Connected);
    window->supervisor.setStatus(status);
    QCOMPARE(window->trayIcon->toolTip(), toolTip);
    // The literal fixes the wording, and this ties it to the window's label, so the two cannot
    // drift apart.
    QCOMPARE(window->trayIcon->toolTip(), "Тернил.Интернет — " + window->ui->text_label->text());
    // Hidden to the tray it goes on.
    window->hide();
    // The tool tip already holds the expected text, so it is moved away first; otherwise a hidden
    // window that had stopped updating would still pass.
    window->supervisor.setStatus(status == Connected ? DeviceNotFound : Connected);
    window->supervisor.setStatus(status);
    QCOMPARE(window->trayIcon->toolTip(), toolTip);
}

// Through the window's own checks: each change of state reaches the tool tip.
void TestMainWindow::toolTipFollowsTheChecks()
{
    // The fixture's script fails every command, which the window reports as no device.
    QTRY_COMPARE_WITH_TIMEOUT(window->trayIcon->toolTip(), QStringLiteral("Тернил.Интернет — Устройство не найдено"),
                              loopBound);
    // Changed under the running window: the next poll's list gets this answer. Polls come about a
    // second apart, so the 20 s bound leaves room for many.
    temp->setScript("reverse --list = err:\"error: device unauthorized.\\n\" exit:1\n");
    QTRY_COMPARE_WITH_TIMEOUT(window->trayIcon->toolTip(),
                              QStringLiteral("Тернил.Интернет — Разрешите отладку по USB на экране терминала"),
                              loopBound);
    // Back to the first answer, to show that the tool tip also leaves the unauthorised state and
    // does not stick to it.
    temp->setScript("* = exit:1\n");
    QTRY_COMPARE_WITH_TIMEOUT(window->trayIcon->toolTip(), QStringLiteral("Тернил.Интернет — Устройство не найдено"),
                              loopBound);
}

// Widgets and the tray icon need the QApplication that this macro creates. It is the one main
// function for both source files of the test class.
QTEST_MAIN(TestMainWindow)
