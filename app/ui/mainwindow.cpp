#include "ui/mainwindow.h"
#include "ui_mainwindow.h"
#include "ui/announcer.h"
#include "ui/scaledpicture.h"
#include "ui/traylook.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QMenu>
#include <QPixmap>

#include <utility>

namespace {

// What the window says when the system reports that the PC has no internet, by its kind.
const char *pcOfflineText(PcConnectivity connectivity)
{
    switch (connectivity) {
    case PcConnectivity::Portal:
        return "Войдите в сеть в браузере компьютера";
    case PcConnectivity::Limited:
        return "Компьютер в сети, но без интернета";
    default:
        return "Нет интернета на компьютере";
    }
}

} // namespace

MainWindow::MainWindow(EventLog *eventLog, QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    // First: the form's set-up may already change the window's state, which it is told of.
    announcer = new Announcer(eventLog, [this] { return isVisible() && !isMinimized(); }, this);
    ui->setupUi(this);

    setWindowTitle(QString("Тернил.Интернет v%1").arg("5.0.1"));
    setWindowIcon(QIcon(QPixmap(":/images/logo.png")));

    setTrayIconActions();
    showTrayIcon();
    connect(announcer, &Announcer::message, this, [this](const QString &title, const QString &text) {
        trayIcon->showMessage(title, text, trayIcon->icon());
    });

    ui->icon_help->setPixmap(scaledPicture(":/images/help.png", devicePixelRatioF()));
    ui->text_label->setStyleSheet("font-family: Roboto; font-size: 20px; font-weight: 500; "
                                  "line-height: 24px; text-align: left;");
    // The longer states' texts take two lines rather than push the picture out; all the
    // row's width that the picture leaves is theirs, or they would wrap at every word.
    ui->text_label->setWordWrap(true);
    ui->text_label->setMinimumWidth(260);
    // The form's tool tip holds the support address, so link and tool tip cannot drift apart.
    ui->text_help->setText(QString("<a style='font-family: Noto Sans; font-size: 14px; font-weight: 600; "
                                   "line-height: 22px; text-align: left; color: #0986E2; "
                                   "text-decoration: none;' href='%1'>Помощь в подключении</a>")
                                   .arg(ui->text_help->toolTip()));
    ui->text_help->setTextFormat(Qt::RichText);
    ui->text_help->setTextInteractionFlags(Qt::TextBrowserInteraction);
    ui->text_help->setOpenExternalLinks(true);

    showState(ShownState());
}

MainWindow::~MainWindow()
{
    announcer->leaving();
    delete ui;
}

void MainWindow::watch(Supervisor *supervisor)
{
    connect(supervisor, &Supervisor::stateChanged, this, &MainWindow::showState);
    connect(supervisor, &Supervisor::event, announcer, &Announcer::log);
    connect(supervisor, &Supervisor::claimTried, announcer, &Announcer::claimTried);
    connect(supervisor, &Supervisor::trackerStarted, announcer, &Announcer::trackerStarted);
    connect(supervisor, &Supervisor::terminalSeen, announcer, &Announcer::terminalSeen);
}

void MainWindow::showState(const ShownState &state)
{
    const ConnectionStatus status = state.status;
    static const struct {
        ConnectionStatus status;
        const char *picture;
        const char *text;
        const char *namedText = nullptr;  // when the program that stands in the way is known
    } shownStates[] = {
        { SettingUp, ":/images/connect.png", "Настройка устройства..." },
        { DeviceNotFound, ":/images/error.png", "Устройство не найдено" },
        { Connected, ":/images/success.png", "Интернет подключен" },
        { DebuggingNotAllowed, ":/images/connect.png", "Разрешите отладку по USB на экране терминала" },
        { SeveralDevices, ":/images/error.png", "Несколько устройств: оставьте только терминал" },
        { RelayPortTaken, ":/images/error.png", "Порт 31416 занят другой программой", "Порт 31416 занят: %1" },
        { RelayCannotStart, ":/images/error.png", "Не удаётся запустить gnirehtet" },
        { AdbCannotStart, ":/images/error.png", "Не удаётся запустить adb.exe" },
        { ServedElsewhere, ":/images/error.png", "Терминал обслуживает другой пользователь" },
        { AdbPortTaken, ":/images/error.png", "Порт adb занят другой программой", "Порт adb занят: %1" },
        { AdbServerFight, ":/images/error.png", "Мешает adb другой программы", "Мешает другой adb: %1" },
        { TerminalNotConnected, ":/images/error.png", "Терминал не подключился к интернету" },
        { TerminalAppMissing, ":/images/error.png", "На терминале нет программы для интернета" },
        { TerminalStartRefused, ":/images/connect.png", "Включите «Отладка по USB (настройки безопасности)»" },
        { TerminalConsentNeeded, ":/images/connect.png", "Нажмите «ОК» в запросе VPN на экране терминала" },
        { TerminalOtherVpn, ":/images/error.png", "Отключите на терминале постоянную VPN другой программы",
          "Отключите VPN: %1" },
        { TerminalOtherVpnLockdown, ":/images/error.png", "Терминал пускает в интернет только через другую VPN",
          "Блокирует VPN: %1" },
        { PcOffline, ":/images/error.png", "Нет интернета на компьютере" },
        { ClaimTakenByStranger, ":/images/error.png", "Обслуживанию терминала мешает чужая программа" },
        { ClaimUnavailable, ":/images/error.png", "Не удаётся начать обслуживание терминала" },
    };
    QString name = state.name;
    // Two lines at most: a name longer than a line keeps its start and its end, and is
    // kept whole on one line (split over two it would push the text to a third). The
    // style sheet's font counts only once the label is polished.
    ui->text_label->ensurePolished();
    name = ui->text_label->fontMetrics().elidedText(name, Qt::ElideMiddle, ui->text_label->minimumWidth() * 9 / 10);
    name.replace(QLatin1Char(' '), QChar::Nbsp);
    for (const auto &shown : shownStates) {
        if (shown.status == status) {
            if (trayLook(status) != trayLook(shownStatus))
                trayIcon->setIcon(trayLookIcon(trayLook(status)));
            shownStatus = status;
            // The kind of the PC's missing internet has words of its own.
            const QString plain = QString::fromUtf8(status == PcOffline ? pcOfflineText(state.connectivity)
                                                                        : shown.text);
            const QString text = !name.isEmpty() && shown.namedText ? QString::fromUtf8(shown.namedText).arg(name)
                                                                    : plain;
            ui->icon_label->setPixmap(scaledPicture(shown.picture, devicePixelRatioF()));
            ui->text_label->setText(text);
            // Kept in the tray, the window is not seen: the icon's tool tip tells the state.
            if (const QString tip = QString("Тернил.Интернет — %1").arg(text); trayIcon->toolTip() != tip)
                trayIcon->setToolTip(tip);
            // The log names the cause beside the state's plain text.
            const QString logged = plain + (state.cause.isEmpty() ? QString() : " — " + state.cause);
            announcer->stateShown(status, logged, text);
            return;
        }
    }
}

void MainWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized())
        hide();
    if (event->type() == QEvent::WindowStateChange)
        announcer->windowChanged();
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    announcer->windowChanged();
}

void MainWindow::hideEvent(QHideEvent *event)
{
    QMainWindow::hideEvent(event);
    announcer->windowChanged();
}

void MainWindow::paintEvent(QPaintEvent *event)
{
    QMainWindow::paintEvent(event);
    if (!std::exchange(painted, true))
        emit firstPainted();
}

void MainWindow::trayIconActivated(QSystemTrayIcon::ActivationReason reason)
{
    switch (reason) {
    case QSystemTrayIcon::Trigger:
    case QSystemTrayIcon::DoubleClick:
        showNormal();
        break;
    default:
        break;
    }
}

void MainWindow::setTrayIconActions()
{
    minimizeAction = new QAction("Свернуть", this);
    restoreAction = new QAction("Восстановить", this);
    quitAction = new QAction("Выход", this);

    connect(minimizeAction, SIGNAL(triggered()), this, SLOT(hide()));
    connect(restoreAction, SIGNAL(triggered()), this, SLOT(showNormal()));
    connect(quitAction, SIGNAL(triggered()), qApp, SLOT(quit()));

    trayIconMenu = new QMenu(this);
    trayIconMenu->addAction(minimizeAction);
    trayIconMenu->addAction(restoreAction);
    trayIconMenu->addAction(quitAction);
}

void MainWindow::showTrayIcon()
{
    trayIcon = new QSystemTrayIcon(this);
    trayIcon->setIcon(trayLookIcon(trayLook(shownStatus)));
    trayIcon->setContextMenu(trayIconMenu);
    // As «Восстановить» does.
    connect(trayIcon, &QSystemTrayIcon::messageClicked, restoreAction, &QAction::trigger);
    connect(trayIcon, SIGNAL(activated(QSystemTrayIcon::ActivationReason)),
            this, SLOT(trayIconActivated(QSystemTrayIcon::ActivationReason)));
    trayIcon->setVisible(true);
}
