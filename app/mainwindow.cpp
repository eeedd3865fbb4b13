#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);

    setWindowTitle(QString("Тернил.Интернет v%1").arg("5.0.1"));
    setWindowIcon(QIcon(QPixmap(":/images/logo.png")));

    setTrayIconActions();
    showTrayIcon();

    ui->icon_help->setPixmap(QPixmap(":/images/help.png"));
    ui->text_label->setStyleSheet("font-family: Roboto; font-size: 20px; font-weight: 500; "
                                  "line-height: 24px; text-align: left;");
    // The form's tool tip holds the support address, so link and tool tip cannot drift apart.
    ui->text_help->setText(QString("<a style='font-family: Noto Sans; font-size: 14px; font-weight: 600; "
                                   "line-height: 22px; text-align: left; color: #0986E2; "
                                   "text-decoration: none;' href='%1'>Помощь в подключении</a>")
                                   .arg(ui->text_help->toolTip()));
    ui->text_help->setTextFormat(Qt::RichText);
    ui->text_help->setTextInteractionFlags(Qt::TextBrowserInteraction);
    ui->text_help->setOpenExternalLinks(true);

    connect(&processHelper, &ProcessHelper::commandOutput, this, &MainWindow::handleCommandOutput);
    connect(&processHelper, &ProcessHelper::commandError, this, &MainWindow::handleCommandError);
    connect(&processHelper, &ProcessHelper::commandExitCode, this, &MainWindow::handleCommandExitCode);

    pollTimer = new QTimer(this);
    pollTimer->setSingleShot(true);
    pollTimer->setInterval(1000);
    connect(pollTimer, &QTimer::timeout, this, [this] { checkConnection(); });

    setStatus(SettingUp);
    extractTools();
    checkConnection();
}

MainWindow::~MainWindow()
{
    // A child ended during teardown must not reach handlers of a half-destroyed window.
    processHelper.disconnect(this);
    delete ui;
}

void MainWindow::handleCommandOutput(QString output)
{
    output.remove(QString("\r"));
    output.remove(QString("\n"));
    lastOutput = output;
}

void MainWindow::handleCommandError(QString error)
{
    Q_UNUSED(error);
}

void MainWindow::handleCommandExitCode(int exitCode, QProcess::ExitStatus exitStatus)
{
    Q_UNUSED(exitStatus);

    if (exitCode != 0) {
        setStatus(DeviceNotFound);
    } else if (!lastOutput.isEmpty() && processHelper.isRelayRunning()) {
        setStatus(Connected);
    } else {
        setStatus(SettingUp);
        // One setup pass per chain of checks; the poll timer brings the next attempt.
        if (!setupPassRunning)
            runSetupCommands();
    }
    pollTimer->start();
}

void MainWindow::setStatus(ConnectionStatus status)
{
    switch (status) {
    case SettingUp:
        ui->icon_label->setPixmap(QPixmap(":/images/connect.png"));
        ui->text_label->setText("Настройка устройства...");
        break;
    case DeviceNotFound:
        ui->icon_label->setPixmap(QPixmap(":/images/error.png"));
        ui->text_label->setText("Устройство не найдено");
        break;
    case Connected:
        ui->icon_label->setPixmap(QPixmap(":/images/success.png"));
        ui->text_label->setText("Интернет подключен");
        break;
    }
}

void MainWindow::checkConnection()
{
    // A run that prints nothing must count as an empty list, not as the previous one's.
    lastOutput.clear();
    processHelper.listReverse();
    // A list command that could not be started reports nothing; keep polling all the same.
    if (!pollTimer->isActive())
        pollTimer->start();
}

void MainWindow::runSetupCommands()
{
    setupPassRunning = true;
    processHelper.startRelay();
    processHelper.setupReverse();
    processHelper.forwardPort1();
    processHelper.forwardPort2();
    processHelper.forwardPort3();
    checkConnection();
    setupPassRunning = false;
}

void MainWindow::extractTools()
{
    const QString tempPath = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    copyResourceFile(":/resource/adb.exe", tempPath + "/adb.exe");
    copyResourceFile(":/resource/gnirehtet.exe", tempPath + "/gnirehtet.exe");
    copyResourceFile(":/resource/AdbWinApi.dll", tempPath + "/AdbWinApi.dll");
    copyResourceFile(":/resource/AdbWinUsbApi.dll", tempPath + "/AdbWinUsbApi.dll");
}

void MainWindow::copyResourceFile(const QString &source, const QString &destination)
{
    QByteArray data;
    QFile sourceFile(source);
    if (sourceFile.open(QIODevice::ReadOnly)) {
        data = sourceFile.readAll();
        sourceFile.close();
    }
    // Nothing to write: keep whatever tool is there rather than leave an empty file.
    if (data.isEmpty())
        return;

    // A link in a shared temporary directory may have been planted to redirect the write.
    if (QFileInfo(destination).isSymLink())
        return;

    const QFileDevice::Permissions toolMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                            | QFileDevice::ExeOwner;
    // An identical copy is kept: rewriting it would cost a disk sync at every start.
    QFile existing(destination);
    if (existing.size() == data.size() && existing.open(QIODevice::ReadOnly) && existing.readAll() == data) {
        existing.close();
        existing.setPermissions(toolMode);
        return;
    }

    // The copy replaces the destination only once every byte is on disk.
    QSaveFile destinationFile(destination);
    if (!destinationFile.open(QIODevice::WriteOnly))
        return;
    // A short write (full disk, file size limit) must not commit a truncated tool.
    if (destinationFile.write(data) != data.size()) {
        destinationFile.cancelWriting();
        return;
    }
    destinationFile.setPermissions(toolMode);
    destinationFile.commit();
}

void MainWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized())
        hide();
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
    trayIcon->setIcon(QIcon(":/images/logo.png"));
    trayIcon->setContextMenu(trayIconMenu);
    connect(trayIcon, SIGNAL(activated(QSystemTrayIcon::ActivationReason)),
            this, SLOT(trayIconActivated(QSystemTrayIcon::ActivationReason)));
    trayIcon->setVisible(true);
}
