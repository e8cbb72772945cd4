#include "TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace testsupport {

QString BinDir()
{
    return QStringLiteral(QEL_BIN_DIR);
}
QString SourceDir()
{
    return QStringLiteral(QEL_SOURCE_DIR);
}

bool WaitFor(const std::function<bool()>& pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

QByteArray SimControl(const QString& address, int port, const QByteArray& target)
{
    QTcpSocket s;
    s.connectToHost(address, quint16(port));
    if (!s.waitForConnected(3000))
        return {};
    s.write("GET " + target + " HTTP/1.1\r\nHost: " + address.toLatin1() + "\r\n\r\n");
    QByteArray all;
    QDeadlineTimer deadline(3000);
    while (s.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        s.waitForReadyRead(50);
        all += s.readAll();
    }
    all += s.readAll();
    const qsizetype body = all.indexOf("\r\n\r\n");
    return body < 0 ? QByteArray() : all.mid(body + 4);
}

int FreeTcpPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

ScopedDataDirs::ScopedDataDirs()
{
    hadData_ = qEnvironmentVariableIsSet("QELPANEL_DATA_DIR");
    hadDocs_ = qEnvironmentVariableIsSet("QELPANEL_DOCUMENTS_DIR");
    oldData_ = qgetenv("QELPANEL_DATA_DIR");
    oldDocs_ = qgetenv("QELPANEL_DOCUMENTS_DIR");
    QDir(root_.path()).mkpath("data");
    QDir(root_.path()).mkpath("docs");
    qputenv("QELPANEL_DATA_DIR", dataDir().toLocal8Bit());
    qputenv("QELPANEL_DOCUMENTS_DIR", documentsDir().toLocal8Bit());
}

ScopedDataDirs::~ScopedDataDirs()
{
    if (hadData_)
        qputenv("QELPANEL_DATA_DIR", oldData_);
    else
        qunsetenv("QELPANEL_DATA_DIR");
    if (hadDocs_)
        qputenv("QELPANEL_DOCUMENTS_DIR", oldDocs_);
    else
        qunsetenv("QELPANEL_DOCUMENTS_DIR");
}

QString ScopedDataDirs::dataDir() const
{
    return root_.path() + "/data";
}
QString ScopedDataDirs::documentsDir() const
{
    return root_.path() + "/docs";
}

} // namespace testsupport
