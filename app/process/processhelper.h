#ifndef PROCESSHELPER_H
#define PROCESSHELPER_H

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

class ProcessHelper : public QObject
{
    Q_OBJECT

public:
    explicit ProcessHelper(QObject *parent = nullptr);
    ~ProcessHelper();

    void startRelay();
    void setupReverse();
    void forwardPort1();
    void forwardPort2();
    void forwardPort3();
    void listReverse();

    bool isRelayRunning() const;

signals:
    void commandOutput(QString output);
    void commandError(QString error);
    void commandExitCode(int exitCode, QProcess::ExitStatus exitStatus);

private slots:
    void readCommandOutput();
    void readCommandError();
    void commandFinished(int exitCode, QProcess::ExitStatus exitStatus);

private:
    bool startCommand(QProcess &process, const QString &program, const QStringList &arguments);
    void runAdbCommand(QProcess &process, const QStringList &arguments);

    QString adbPath;
    QString gnirehtetPath;
    QProcess relayProcess;
    QProcess reverseProcess;
    QProcess forwardProcess1;
    QProcess forwardProcess2;
    QProcess forwardProcess3;
    QProcess listProcess;
};

#endif // PROCESSHELPER_H
