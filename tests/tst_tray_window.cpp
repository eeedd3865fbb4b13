// What the tray menu, a click on the icon and minimising do to the window.

#include "tst_tray.h"
#include "ui/announcer.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QSignalSpy>
#include <QTimer>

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

void TestMainWindow::lossSeenInTheWindowIsNotTold_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<int>("told");

    QTest::newRow("shown, then «Свернуть»") << "minimise entry" << 0;
    QTest::newRow("shown, then minimised") << "minimise" << 0;
    QTest::newRow("shown, then hidden") << "hide" << 0;
    QTest::newRow("never shown") << "" << 1;
}

// A loss that the user opened the window to look at is known: the window going back to the
// tray before the loss's 3 s are up must not bring a message about it.
void TestMainWindow::lossSeenInTheWindowIsNotTold()
{
    QFETCH(QString, step);
    QFETCH(int, told);

    bringTo(Hidden);
    if (QTest::currentTestFailed())
        return;
    QSignalSpy messages(window->announcer, &Announcer::message);
    window->supervisor.setStatus(Connected);
    window->supervisor.setStatus(DeviceNotFound);
    if (!step.isEmpty()) {
        window->showNormal();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        if (step == "minimise entry")
            window->minimizeAction->trigger();
        else if (step == "minimise")
            window->setWindowState(Qt::WindowMinimized);
        else
            window->hide();
        QCoreApplication::processEvents();
        QVERIFY(window->isHidden());
    }
    messages.wait(4000);
    QCOMPARE(messages.count(), told);
}
