#ifndef TST_TRAY_H
#define TST_TRAY_H

// The tray icon, its menu and minimise-to-tray. Offscreen there is no notification
// area, so the icon is driven through its signals and the menu through its actions.
// One test program over two files: tst_tray.cpp (the icon, its menu, look and tool tip)
// and tst_tray_window.cpp (what the menu, the icon and minimising do to the window).

#include "product.h"
#include "testsupport.h"

#include <QSystemTrayIcon>

#include <memory>

enum StartState { Shown, Hidden, Minimised, Maximised };

// Bounds an event loop that should end by itself; far longer than it ever needs.
inline const int loopBound = 20000;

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
    void lossSeenInTheWindowIsNotTold_data();
    void lossSeenInTheWindowIsNotTold();

private:
    void bringTo(StartState state);
    // Runs QApplication::exec; the fallback ends it with fallbackCode after fallbackMs.
    int execWithFallback(int fallbackMs, int fallbackCode);

    std::unique_ptr<TempLocation> temp;
    std::unique_ptr<Product> window;
};

#endif // TST_TRAY_H
