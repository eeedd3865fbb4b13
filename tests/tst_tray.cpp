// The tray icon, its menu and minimise-to-tray. Offscreen there is no notification
// area, so the icon is driven through its signals and the menu through its actions.

#include "mainwindow.h"
#include "testsupport.h"
#include "traylook.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

enum StartState { Shown, Hidden, Minimised, Maximised };

// Bounds an event loop that should end by itself; far longer than it ever needs.
const int loopBound = 20000;

} // namespace

Q_DECLARE_METATYPE(StartState)
Q_DECLARE_METATYPE(ConnectionStatus)
Q_DECLARE_METATYPE(QSystemTrayIcon::ActivationReason)

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void menuEntries();
    void iconCarriesMenuAndLook();
    void iconFollowsTheState_data();
    void iconFollowsTheState();
    void clickedMessageRestores_data();
    void clickedMessageRestores();
    void toolTipNamesTheState_data();
    void toolTipNamesTheState();
    void toolTipFollowsTheChecks();
    void menuActionOnWindow_data();
    void menuActionOnWindow();
    void activation_data();
    void activation();
    void minimisedWindowGoesToTrayAndComesBack_data();
    void minimisedWindowGoesToTrayAndComesBack();
    void otherStateChangeKeepsWindow_data();
    void otherStateChangeKeepsWindow();
    void whatEndsTheProgram_data();
    void whatEndsTheProgram();

private:
    void bringTo(StartState state);
    // Runs QApplication::exec; the fallback ends it with fallbackCode after fallbackMs.
    int execWithFallback(int fallbackMs, int fallbackCode);

    std::unique_ptr<TempLocation> temp;
    std::unique_ptr<MainWindow> window;
};

void TestMainWindow::init()
{
    temp.reset(new TempLocation);
    // No device: every check fails fast, so the window is idle between polls.
    temp->setScript("* = exit:1\n");
    window.reset(new MainWindow);
}

void TestMainWindow::cleanup()
{
    window.reset();
    temp.reset();
}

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
    QCOMPARE(window->isVisible(), state == Shown || state == Maximised);
    QCOMPARE(window->isMinimized(), state == Minimised);
}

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
    QCOMPARE(menu->parent(), window.get());

    const QList<QAction *> expected { window->minimizeAction, window->restoreAction, window->quitAction };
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
    QVERIFY(!busy.isNull());
    QVERIFY(!icon->icon().isNull());
    // Pixmaps keep premultiplied pixels, so compare in that form.
    const QImage shown = icon->icon().pixmap(busy.size()).toImage();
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
    window->setStatus(from);
    const qint64 before = window->trayIcon->icon().cacheKey();
    QCOMPARE(pixels(window->trayIcon->icon()), pixels(trayLookIcon(trayLook(from))));
    window->setStatus(to);
    QCOMPARE(pixels(window->trayIcon->icon()), pixels(trayLookIcon(trayLook(to))));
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
    emit window->trayIcon->messageClicked();
    QCoreApplication::processEvents();
    QCOMPARE(restored.count(), 1);
    QVERIFY(window->isVisible());
    QVERIFY(!window->isMinimized());
}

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
}

// The window is mostly hidden in the tray: the icon must say what the window would.
void TestMainWindow::toolTipNamesTheState()
{
    QFETCH(ConnectionStatus, status);
    QFETCH(QString, toolTip);

    // From another state, so that the tool tip has to change.
    window->setStatus(status == Connected ? DeviceNotFound : Connected);
    window->setStatus(status);
    QCOMPARE(window->trayIcon->toolTip(), toolTip);
    QCOMPARE(window->trayIcon->toolTip(), "Тернил.Интернет — " + window->ui->text_label->text());
    // Hidden to the tray it goes on.
    window->hide();
    window->setStatus(status == Connected ? DeviceNotFound : Connected);
    window->setStatus(status);
    QCOMPARE(window->trayIcon->toolTip(), toolTip);
}

// Through the window's own checks: each change of state reaches the tool tip.
void TestMainWindow::toolTipFollowsTheChecks()
{
    QTRY_COMPARE_WITH_TIMEOUT(window->trayIcon->toolTip(), QStringLiteral("Тернил.Интернет — Устройство не найдено"),
                              loopBound);
    temp->setScript("reverse --list = err:\"error: device unauthorized.\\n\" exit:1\n");
    QTRY_COMPARE_WITH_TIMEOUT(window->trayIcon->toolTip(),
                              QStringLiteral("Тернил.Интернет — Разрешите отладку по USB на экране терминала"),
                              loopBound);
    temp->setScript("* = exit:1\n");
    QTRY_COMPARE_WITH_TIMEOUT(window->trayIcon->toolTip(), QStringLiteral("Тернил.Интернет — Устройство не найдено"),
                              loopBound);
}

void TestMainWindow::menuActionOnWindow_data()
{
    QTest::addColumn<StartState>("start");
    QTest::addColumn<int>("entry");
    QTest::addColumn<bool>("visibleAfter");

    // Entry 0 is «Свернуть», 1 is «Восстановить»; «Выход» has its own test.
    QTest::newRow("minimise shown") << Shown << 0 << false;
    QTest::newRow("minimise hidden") << Hidden << 0 << false;
    QTest::newRow("minimise minimised") << Minimised << 0 << false;
    QTest::newRow("minimise maximised") << Maximised << 0 << false;
    QTest::newRow("restore shown") << Shown << 1 << true;
    QTest::newRow("restore hidden") << Hidden << 1 << true;
    QTest::newRow("restore minimised") << Minimised << 1 << true;
    QTest::newRow("restore maximised") << Maximised << 1 << true;
}

void TestMainWindow::menuActionOnWindow()
{
    QFETCH(StartState, start);
    QFETCH(int, entry);
    QFETCH(bool, visibleAfter);

    bringTo(start);
    if (QTest::currentTestFailed())
        return;

    window->trayIconMenu->actions().at(entry)->trigger();
    QCoreApplication::processEvents();

    QCOMPARE(window->isVisible(), visibleAfter);
    if (visibleAfter) {
        // Restoring means a normal window: neither left minimised nor kept maximised.
        QVERIFY(!window->isMinimized());
        QVERIFY(!window->isMaximized());
    }
}

void TestMainWindow::activation_data()
{
    QTest::addColumn<QSystemTrayIcon::ActivationReason>("reason");
    QTest::addColumn<bool>("shows");

    QTest::newRow("Unknown") << QSystemTrayIcon::Unknown << false;
    QTest::newRow("Context") << QSystemTrayIcon::Context << false;
    QTest::newRow("DoubleClick") << QSystemTrayIcon::DoubleClick << true;
    QTest::newRow("Trigger") << QSystemTrayIcon::Trigger << true;
    QTest::newRow("MiddleClick") << QSystemTrayIcon::MiddleClick << false;
}

void TestMainWindow::activation()
{
    QFETCH(QSystemTrayIcon::ActivationReason, reason);
    QFETCH(bool, shows);

    bringTo(Hidden);
    if (QTest::currentTestFailed())
        return;

    emit window->trayIcon->activated(reason);
    QCoreApplication::processEvents();

    QCOMPARE(window->isVisible(), shows);
    QVERIFY(!window->isMinimized());
}

void TestMainWindow::minimisedWindowGoesToTrayAndComesBack_data()
{
    QTest::addColumn<Qt::WindowStates>("states");

    QTest::newRow("minimised") << Qt::WindowStates(Qt::WindowMinimized);
    QTest::newRow("maximised and minimised") << Qt::WindowStates(Qt::WindowMinimized | Qt::WindowMaximized);
}

void TestMainWindow::minimisedWindowGoesToTrayAndComesBack()
{
    QFETCH(Qt::WindowStates, states);

    bringTo(Shown);
    if (QTest::currentTestFailed())
        return;

    // What the window system does when the user minimises; QWidget::showMinimized() would
    // show the window again right after the hide and is not a path the program takes.
    window->setWindowState(states);
    QCoreApplication::processEvents();
    QVERIFY(window->isHidden());

    // Hidden, not closed: the program goes on in the tray.
    QVERIFY(window->trayIcon->isVisible());

    emit window->trayIcon->activated(QSystemTrayIcon::Trigger);
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QVERIFY(window->isVisible());
    QVERIFY(!window->isMinimized());
    QVERIFY(!window->isMaximized());

    // A second round trip works as the first did.
    window->setWindowState(Qt::WindowMinimized);
    QCoreApplication::processEvents();
    QVERIFY(window->isHidden());
    emit window->trayIcon->activated(QSystemTrayIcon::DoubleClick);
    QCoreApplication::processEvents();
    QVERIFY(window->isVisible());
    QVERIFY(!window->isMinimized());
}

void TestMainWindow::otherStateChangeKeepsWindow_data()
{
    QTest::addColumn<StartState>("start");
    QTest::addColumn<Qt::WindowStates>("states");

    QTest::newRow("maximise") << Shown << Qt::WindowStates(Qt::WindowMaximized);
    QTest::newRow("full screen") << Shown << Qt::WindowStates(Qt::WindowFullScreen);
    QTest::newRow("back to normal") << Maximised << Qt::WindowStates(Qt::WindowNoState);
}

void TestMainWindow::otherStateChangeKeepsWindow()
{
    QFETCH(StartState, start);
    QFETCH(Qt::WindowStates, states);

    bringTo(start);
    if (QTest::currentTestFailed())
        return;

    window->setWindowState(states);
    QCoreApplication::processEvents();
    QVERIFY(window->isVisible());
    QCOMPARE(window->windowState(), states);
}

void TestMainWindow::whatEndsTheProgram_data()
{
    QTest::addColumn<StartState>("start");
    QTest::addColumn<QString>("step");
    QTest::addColumn<bool>("ends");

    QTest::newRow("«Выход» on a shown window") << Shown << "quit" << true;
    QTest::newRow("«Выход» on a window in the tray") << Hidden << "quit" << true;
    QTest::newRow("closing the window") << Shown << "close" << true;
    QTest::newRow("hiding the window") << Shown << "hide" << false;
    QTest::newRow("minimising the window") << Shown << "minimise" << false;
    QTest::newRow("«Свернуть»") << Shown << "minimise entry" << false;
}

void TestMainWindow::whatEndsTheProgram()
{
    QFETCH(StartState, start);
    QFETCH(QString, step);
    QFETCH(bool, ends);

    bringTo(start);
    if (QTest::currentTestFailed())
        return;

    MainWindow *w = window.get();
    QTimer::singleShot(0, w, [w, step] {
        if (step == "quit")
            w->quitAction->trigger();
        else if (step == "close")
            w->close();
        else if (step == "hide")
            w->hide();
        else if (step == "minimise")
            w->setWindowState(Qt::WindowMinimized);
        else if (step == "minimise entry")
            w->minimizeAction->trigger();
    });

    // The program must end by itself within the bound, or be still running when a
    // shorter fallback ends the loop after a few poll cycles.
    const int fellBack = 42;
    QCOMPARE(execWithFallback(ends ? loopBound : 3000, fellBack), ends ? 0 : fellBack);
    if (step != "quit")
        QVERIFY(w->isHidden());
}

QTEST_MAIN(TestMainWindow)
#include "tst_tray.moc"
