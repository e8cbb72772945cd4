// SPDX-License-Identifier: GPL-3.0-or-later
// The send-log dialog and its mail, against a real SMTP server on 127.0.0.1.
#include "app/EmailForm.h"
#include "app/SendLogMessage.h"
#include "app/SendLogSmtp.h"
#include "base/Lexicon.h"

#include "tests/common/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

QString python()
{
    // Debian's interpreter carries python3-aiosmtpd; a python3 earlier in PATH may not.
    return QFile::exists("/usr/bin/python3") ? QString("/usr/bin/python3") : QString("python3");
}

// ASSERT_TRUE here returns only from this helper, not from the calling test. The open truncates
// any earlier file.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A self-signed certificate for 127.0.0.1 in `dir`: cert.pem (also the CA file a client trusts) and key.pem.
bool MakeCertificate(const QString& dir)
{
    // Creates a 2048-bit RSA key with no passphrase and a certificate valid for two days. The IP
    // subjectAltName lets a client that checks by address accept it. The function returns false if
    // openssl fails or takes over 30 s.
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                              "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                              dir + "/key.pem", "-out", dir + "/cert.pem"});
    return openssl.waitForFinished(30000) && openssl.exitCode() == 0;
}

// Runs the Python SMTP test script as a child process, which writes each mail it takes into a
// private temporary folder.
class SmtpServer
{
public:
    // With tls, the server requires STARTTLS; caFile() is then the certificate to trust.
    explicit SmtpServer(const QString& user = {}, const QString& password = {}, bool tls = false)
    {
        // A free port is picked before the script starts, so url() can name it.
        port_ = testsupport::FreeTcpPort();
        QStringList args = {testsupport::SourceDir() + "/tests/app/smtp_test_server.py", "--port",
                            QString::number(port_), "--outdir", dir_.path()};
        // The script is given credentials only when a user is named.
        if (!user.isEmpty())
            args << "--user" << user << "--password" << password;
        if (tls) {
            // If the certificate cannot be made, ready_ stays false and the test's ASSERT on
            // ready() stops it.
            if (!MakeCertificate(certDir_.path()))
                return;
            args << "--tls-cert" << caFile() << "--tls-key" << certDir_.path() + "/key.pem";
        }
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start(python(), args);
        // Readiness means the script printed READY on stdout within 15 s.
        ready_ = testsupport::WaitFor([this] { return process_.readAllStandardOutput().contains("READY"); },
                                      15000);
    }
    // The server is asked to stop, then killed after 5 s if it has not ended.
    ~SmtpServer()
    {
        process_.terminate();
        if (!process_.waitForFinished(5000))
            process_.kill();
        process_.waitForFinished(2000);
    }
    bool ready() const { return ready_; }
    QString url() const { return QString("smtp://127.0.0.1:%1").arg(port_); }
    // Gives the files of the n-th mail, for example path(1, "eml") gives "<dir>/1.eml". The tests
    // read .eml, .att and .env files.
    QString path(int n, const char* ext) const
    {
        return QString("%1/%2.%3").arg(dir_.path()).arg(n).arg(ext);
    }
    int stored() const { return QDir(dir_.path()).entryList({"*.eml"}, QDir::Files).size(); }
    QString caFile() const { return certDir_.path() + "/cert.pem"; }

private:
    QTemporaryDir dir_;
    QTemporaryDir certDir_;
    QProcess process_;
    int port_ = 0;
    bool ready_ = false;
};

struct Mail
{
    QMap<QString, QString> headers;
    QStringList bodyLines;
};

// Header lines run up to the first empty line. The key is the text before the first colon and the
// value is the trimmed rest, so a repeated header keeps its last value. Body lines run until a
// uuencode "begin 644 " line, and trailing empty lines are dropped.
Mail parseMail(const QByteArray& raw)
{
    Mail m;
    const QList<QByteArray> lines = raw.split('\n');
    int i = 0;
    for (; i < lines.size(); ++i) {
        QByteArray l = lines[i];
        l.chop(l.endsWith('\r') ? 1 : 0);
        if (l.isEmpty())
            break;
        const qsizetype colon = l.indexOf(':');
        m.headers[QString::fromUtf8(l.left(colon))] = QString::fromUtf8(l.mid(colon + 1).trimmed());
    }
    // The pre-increment skips the empty line that separates headers from body.
    for (++i; i < lines.size(); ++i) {
        QByteArray l = lines[i];
        l.chop(l.endsWith('\r') ? 1 : 0);
        if (l.startsWith("begin 644 "))
            break;
        m.bodyLines << QString::fromUtf8(l);
    }
    while (!m.bodyLines.isEmpty() && m.bodyLines.last().isEmpty())
        m.bodyLines.removeLast();
    return m;
}

TEST(LogMail, UuencodingAndBodyLines)
{
    // Three bytes give the length character '#' (32 + 3) and four characters. A zero-length line
    // '`' and "end" follow.
    EXPECT_EQ(UUEncode("Cat", "cat.txt"), QByteArray("begin 644 cat.txt\r\n#0V%T\r\n`\r\nend\r\n"));
    EXPECT_EQ(UUEncode({}, "e"), QByteArray("begin 644 e\r\n`\r\nend\r\n"));
    // A full 45-byte line has the length character 'M' (32 + 45) and 60 characters. Zero bytes
    // encode as '`'.
    const QByteArray line45 = UUEncode(QByteArray(45, '\0'), "z").split('\n')[1];
    EXPECT_EQ(line45, "M" + QByteArray(60, '`') + "\r");

    // The tail that every body ends with: two separators around the answer address, then the
    // log-file note.
    const QStringList tail = {"----------- E-mail for answer:------------", "me@example.test",
                              "----------- Log file:---------------------", "Included"};
    EXPECT_EQ(LogMailBodyLines("", "me@example.test", "Included"), tail);
    // CRLF and LF both split lines. A final newline adds no empty line, but "\n" alone gives one
    // empty line.
    EXPECT_EQ(LogMailBodyLines("one\r\ntwo\n", "me@example.test", "Included"),
              QStringList({"one", "two"}) + tail);
    EXPECT_EQ(LogMailBodyLines("\n", "me@example.test", "Included"), QStringList({""}) + tail);
}

TEST(LogMail, MissingLogFileIsNotedAndNothingIsAttached)
{
    QTemporaryDir dir;
    QString error;
    const std::optional<QByteArray> m =
        ComposeLogMail({"from@localhost", "to@localhost", "hi", "", dir.path() + "/none.log"}, &error);
    ASSERT_TRUE(m);
    // A missing log is noted in the body and no attachment is added.
    EXPECT_TRUE(m->contains("\r\nLog file not found\r\n"));
    EXPECT_FALSE(m->contains("begin 644"));
    // Very long comment lines are broken to what SMTP allows, nothing is lost.
    const QString longLine(2500, QChar(0x010D));
    const std::optional<QByteArray> l =
        ComposeLogMail({"from@localhost", "to@localhost", longLine, "", dir.path() + "/none.log"}, &error);
    ASSERT_TRUE(l);
    const Mail mail = parseMail(*l);
    EXPECT_EQ(mail.bodyLines.mid(0, mail.bodyLines.size() - 4).join(""), longLine);
    for (const QString& b : mail.bodyLines)
        EXPECT_LE(b.toUtf8().size(), 998);
}

TEST(LogMail, MailboxDefaultsAndTheSupportSection)
{
    testsupport::ScopedDataDirs dirs;
    const QString ini = dirs.dataDir() + "/QELPanel.ini";
    // With no settings file yet, the built-in mailbox must not count as configured.
    const SupportMailbox defaults = SupportMailbox::FromSettingsFile(ini);
    EXPECT_FALSE(defaults.IsConfigured())
        << "this build names a support mailbox: " << defaults.smtpUrl.toStdString();
    writeFile(ini, "[global]\r\nLanguage=EN\r\n[support]\r\nSmtpUrl=smtp://127.0.0.1:2525\r\nSmtpUser=u\r\n"
                   "SmtpPassword=p\r\nMailFrom=panel@localhost\r\nMailTo=support@localhost\r\n");
    const SupportMailbox m = SupportMailbox::FromSettingsFile(ini);
    EXPECT_TRUE(m.IsConfigured());
    EXPECT_EQ(m.smtpUrl, "smtp://127.0.0.1:2525");
    EXPECT_EQ(m.smtpUser, "u");
    EXPECT_EQ(m.smtpPassword, "p");
    EXPECT_EQ(m.mailTo, "support@localhost");
    SupportMailbox bad = m;
    // A CRLF inside the recipient, which could inject a header, makes the mailbox unconfigured.
    bad.mailTo = "support@localhost>\r\nBcc: <x@localhost";
    EXPECT_FALSE(bad.IsConfigured());
    bad = m;
    // Only smtp URLs count as configured.
    bad.smtpUrl = "http://127.0.0.1:2525";
    EXPECT_FALSE(bad.IsConfigured());
}

class SendLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The dialog is pointed at the test's log file. Its log and result callbacks are captured
        // into lists that the tests inspect.
        logPath = dirs.dataDir() + "/QELPanel.log";
        email.SetLogFilePath(logPath);
        email.Log = [this](const QString& l) { logLines << l; };
        email.ShowResult = [this](bool ok, const QString& text) { results << qMakePair(ok, text); };
        email.show();
    }
    void configure(const QString& url, const QString& user = {}, const QString& password = {},
                   const QString& caFile = {})
    {
        // Each call rewrites the whole settings file. The tests rely on every send reading the
        // mailbox anew.
        writeFile(dirs.dataDir() + "/QELPanel.ini",
                  ("[global]\r\nLanguage=EN\r\n[support]\r\nSmtpUrl=" + url + "\r\nSmtpUser=" + user +
                   "\r\nSmtpPassword=" + password + "\r\nSmtpCaFile=" + caFile +
                   "\r\nMailFrom=panel@localhost\r\nMailTo=support@localhost\r\n")
                      .toUtf8());
    }
    // Clicks "Send by Internet" and waits for the outcome.
    bool send()
    {
        // Returns true only if a new result arrives within 30 s and reports success.
        const int before = results.size();
        email.Button1->click();
        return testsupport::WaitFor([&] { return results.size() > before; }, 30000) && results.last().first;
    }

    testsupport::ScopedDataDirs dirs;
    QString logPath;
    TEmail email;
    QStringList logLines;
    QList<QPair<bool, QString>> results;
};

TEST_F(SendLogTest, TwoMailsFromOneOpeningCarryTheLogAsItWasAtEachSend)
{
    SmtpServer server;
    ASSERT_TRUE(server.ready());
    configure(server.url());
    // 45 * 3 + 14 bytes: the last uuencoded line starts with '.', which SMTP must carry unharmed.
    QByteArray log = "01.01.25 10:00:00\t\"---------- START NEW INSTANCE ----------\"\r\n";
    // Pads the log to 149 = 45 * 3 + 14 bytes. The last uuencoded line then holds 14 bytes, and
    // its length character is '.' (32 + 14).
    log += QByteArray(45 * 3 + 14 - log.size(), 'x');
    ASSERT_EQ(log.size(), 149);
    writeFile(logPath, log);
    // The comment holds a line with a leading dot and non-ASCII text, both of which must arrive
    // unchanged.
    email.Comment->setPlainText(QString::fromUtf8("Camera 2 shows no picture.\n.leading dot\nŽluťoučký kůň"));
    email.Answer->setText("operator@example.test");

    email.Button1->click();
    // The send runs in the background. The button stays disabled until the result comes back.
    EXPECT_TRUE(email.IsSending());
    EXPECT_FALSE(email.Button1->isEnabled());
    ASSERT_TRUE(testsupport::WaitFor([&] { return !results.isEmpty(); }, 30000));
    EXPECT_EQ(results.last(), qMakePair(true, QString("Log send successful")));
    EXPECT_FALSE(email.IsSending());
    EXPECT_TRUE(email.Button1->isEnabled());
    // Success does not close the dialog.
    EXPECT_TRUE(email.isVisible());
    ASSERT_TRUE(testsupport::WaitFor([&] { return server.stored() == 1; }, 5000));

    const Mail first = parseMail(testsupport::ReadFile(server.path(1, "eml")));
    EXPECT_EQ(first.headers["Subject"], "QELPanel log file");
    EXPECT_EQ(first.headers["To"], "<support@localhost>");
    EXPECT_TRUE(first.headers["From"].endsWith("<panel@localhost>"));
    EXPECT_EQ(first.bodyLines,
              QStringList({"Camera 2 shows no picture.", ".leading dot", QString::fromUtf8("Žluťoučký kůň"),
                           "----------- E-mail for answer:------------", "operator@example.test",
                           "----------- Log file:---------------------", "Included"}));
    EXPECT_EQ(testsupport::ReadFile(server.path(1, "att")), log);
    // The .env file records the envelope sender and recipient, one per line.
    EXPECT_EQ(testsupport::ReadFile(server.path(1, "env")), "panel@localhost\nsupport@localhost\n");
    EXPECT_TRUE(testsupport::ReadFile(server.path(1, "eml")).contains("begin 644 QELPanel.log\r\n"));

    // The log grows; the second mail, with an empty comment, carries it as it is now.
    log += "more lines\r\n";
    writeFile(logPath, log);
    email.Comment->clear();
    EXPECT_TRUE(send());
    ASSERT_TRUE(testsupport::WaitFor([&] { return server.stored() == 2; }, 5000));
    const Mail second = parseMail(testsupport::ReadFile(server.path(2, "eml")));
    EXPECT_EQ(second.bodyLines,
              QStringList({"----------- E-mail for answer:------------", "operator@example.test",
                           "----------- Log file:---------------------", "Included"}));
    EXPECT_EQ(testsupport::ReadFile(server.path(2, "att")), log);
    EXPECT_TRUE(logLines.isEmpty()) << logLines.join("\n").toStdString();
}

TEST_F(SendLogTest, RefusedLoginAndServerDownShowTheFailureAndKeepTheDialog)
{
    // This server requires STARTTLS and accepts only the user panel with the password right.
    SmtpServer server("panel", "right", true);
    ASSERT_TRUE(server.ready());
    writeFile(logPath, "a log line\r\n");
    configure(server.url(), "panel", "wrong", server.caFile());
    EXPECT_FALSE(send());
    EXPECT_EQ(results.last().second, "Log not send, check your internet connection");
    EXPECT_TRUE(email.isVisible());
    ASSERT_EQ(logLines.size(), 1);
    // A failure adds exactly one log line, with the reason after the fixed prefix.
    EXPECT_TRUE(logLines[0].startsWith("SENDLOG: log file not sent: ")) << logLines[0].toStdString();
    EXPECT_EQ(server.stored(), 0);

    configure(server.url(), "panel", "right", server.caFile());
    EXPECT_TRUE(send());
    ASSERT_TRUE(testsupport::WaitFor([&] { return server.stored() == 1; }, 5000));

    // Nothing listens on this port, so the connection is refused and the failure must come within
    // 10 s.
    configure(QString("smtp://127.0.0.1:%1").arg(testsupport::FreeTcpPort()));
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(send());
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_EQ(results.last().second, "Log not send, check your internet connection");
    EXPECT_TRUE(email.isVisible());
}

// A server that offers AUTH but no STARTTLS. It records every byte it receives and would take any login.
class PlainSmtpServer
{
public:
    PlainSmtpServer()
    {
        // Port 0 lets the system choose; url() reads the chosen port back.
        server_.listen(QHostAddress::LocalHost, 0);
        // Each connection gets the greeting at once, and its data is handled line by line in
        // onData.
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            QTcpSocket* s = server_.nextPendingConnection();
            s->write("220 test ESMTP\r\n");
            QObject::connect(s, &QTcpSocket::readyRead, [this, s] { onData(s); });
        });
    }
    QString url() const { return QString("smtp://127.0.0.1:%1").arg(server_.serverPort()); }
    QByteArray received() const { return received_; }

private:
    // Keeps every byte in received_, and in pending_ until a full line is there. Inside DATA only
    // a lone "." ends the mail. EHLO advertises AUTH but no STARTTLS, a STARTTLS request is
    // refused with 502, AUTH is always accepted, and any other command gets 250.
    void onData(QTcpSocket* s)
    {
        const QByteArray bytes = s->readAll();
        received_ += bytes;
        pending_ += bytes;
        for (qsizetype lf = pending_.indexOf('\n'); lf >= 0; lf = pending_.indexOf('\n')) {
            const QByteArray line = pending_.left(lf).trimmed();
            pending_.remove(0, lf + 1);
            const QByteArray c = line.toUpper();
            if (inData_) {
                if (line == ".") {
                    inData_ = false;
                    s->write("250 2.0.0 stored\r\n");
                }
            } else if (c.startsWith("EHLO")) {
                s->write("250-test\r\n250-AUTH PLAIN LOGIN\r\n250 SIZE 1000000\r\n");
            } else if (c.startsWith("STARTTLS")) {
                s->write("502 5.5.1 not implemented\r\n");
            } else if (c.startsWith("AUTH")) {
                s->write("235 2.7.0 accepted\r\n");
            } else if (c.startsWith("DATA")) {
                inData_ = true;
                s->write("354 go ahead\r\n");
            } else if (c.startsWith("QUIT")) {
                s->write("221 bye\r\n");
                s->disconnectFromHost();
            } else {
                s->write("250 ok\r\n");
            }
        }
    }
    QByteArray pending_;
    bool inData_ = false;
    QTcpServer server_;
    QByteArray received_;
};

TEST_F(SendLogTest, LoginIsNeverSentWhereTheServerOffersNoStartTls)
{
    PlainSmtpServer server;
    writeFile(logPath, "a log line\r\n");
    configure(server.url(), "panel", "s3cret-pw");
    EXPECT_FALSE(send());
    EXPECT_EQ(results.last().second, "Log not send, check your internet connection");
    ASSERT_EQ(logLines.size(), 1);
    EXPECT_EQ(logLines[0], "SENDLOG: log file not sent: the mail server offers no encryption (STARTTLS); the "
                           "login was not sent");
    const QByteArray seen = server.received();
    // The client must greet but send no AUTH, no password in clear or base64, and no SASL PLAIN
    // string "\0user\0password" (16 bytes). It must not start DATA either.
    EXPECT_TRUE(seen.toUpper().contains("EHLO")) << seen.constData();
    EXPECT_FALSE(seen.toUpper().contains("AUTH")) << seen.constData();
    EXPECT_FALSE(seen.contains("s3cret-pw"));
    EXPECT_FALSE(seen.contains(QByteArray("s3cret-pw").toBase64()));
    EXPECT_FALSE(seen.contains(QByteArray("\0panel\0s3cret-pw", 16).toBase64()));
    EXPECT_FALSE(seen.toUpper().contains("DATA")) << seen.constData();
    EXPECT_TRUE(email.isVisible());

    // Without a login the same server takes the mail in the clear, as before.
    configure(server.url());
    EXPECT_TRUE(send());
    EXPECT_TRUE(server.received().toUpper().contains("DATA"));
    EXPECT_FALSE(server.received().toUpper().contains("AUTH"));
}

TEST_F(SendLogTest, WithoutSupportMailboxNothingIsSent)
{
    writeFile(logPath, "a log line\r\n");
    // An empty [support] section clears whatever the build set.
    configure("");
    // With no mailbox the refusal is immediate. One result is already there without waiting, and
    // no send is running.
    email.Button1->click();
    EXPECT_FALSE(email.IsSending());
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results[0], qMakePair(false, QString("Log not send, check your internet connection")));
    ASSERT_EQ(logLines.size(), 1);
    EXPECT_TRUE(logLines[0].startsWith("SENDLOG: no support mailbox is configured"))
        << logLines[0].toStdString();
    EXPECT_TRUE(email.isVisible());
}

TEST_F(SendLogTest, SilentServerIsGivenUpWhileTheProgramKeepsRunning)
{
    // This server accepts connections and never answers them. The sockets are kept in `held` so
    // the connections stay open.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    QList<QTcpSocket*> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] { held << silent.nextPendingConnection(); });
    writeFile(logPath, "a log line\r\n");
    // The Mailbox callback replaces the settings file with short limits: 2 s to connect, 2 s of
    // silence, 4 s in total.
    email.Mailbox = [&] {
        SupportMailbox m;
        m.smtpUrl = QString("smtp://127.0.0.1:%1").arg(silent.serverPort());
        m.mailFrom = "panel@localhost";
        m.mailTo = "support@localhost";
        m.connectTimeoutSeconds = 2;
        m.stallTimeoutSeconds = 2;
        m.totalTimeoutSeconds = 4;
        return m;
    };
    // The ticker counts event-loop turns every 50 ms. More than 10 turns shows the loop kept
    // running during the send.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(50);
    email.Button1->click();
    // Neither Button2 nor reject closes the dialog while a send runs.
    email.Button2->click();
    email.reject();
    EXPECT_TRUE(email.isVisible()) << "the dialog stays while the mail goes out";
    ASSERT_TRUE(testsupport::WaitFor([&] { return !results.isEmpty(); }, 15000));
    EXPECT_FALSE(results[0].first);
    EXPECT_GT(ticks, 10) << "the event loop ran while the mail was being sent";
    EXPECT_EQ(held.size(), 1);

    // The program closing while a send hangs: the send is abandoned at once, without a message box.
    email.Mailbox = [m = email.Mailbox()]() mutable {
        m.stallTimeoutSeconds = 60;
        m.totalTimeoutSeconds = 120;
        return m;
    };
    email.Button1->click();
    ASSERT_TRUE(email.IsSending());
    // Waiting for the second connection makes sure the send is under way before the close.
    ASSERT_TRUE(testsupport::WaitFor([&] { return held.size() == 2; }, 5000));
    QElapsedTimer closing;
    closing.start();
    // CancelAndClose must hide the dialog within 3 s, add no new result and log the abandonment
    // line.
    email.CancelAndClose();
    ASSERT_TRUE(testsupport::WaitFor([&] { return !email.isVisible(); }, 5000));
    EXPECT_LT(closing.elapsed(), 3000);
    EXPECT_EQ(results.size(), 1);
    EXPECT_EQ(logLines.last(), "SENDLOG: sending abandoned, the program is closing");

    // Destroying the dialog while a send hangs ends the send at once.
    auto doomed = std::make_unique<TEmail>();
    doomed->Log = [](const QString&) {};
    doomed->ShowResult = [](bool, const QString&) {};
    doomed->Mailbox = email.Mailbox;
    doomed->SetLogFilePath(logPath);
    doomed->Button1->click();
    ASSERT_TRUE(doomed->IsSending());
    ASSERT_TRUE(testsupport::WaitFor([&] { return held.size() == 3; }, 5000));
    QElapsedTimer clock;
    clock.start();
    // Destroying a dialog in the middle of a send must return within 3 s.
    doomed.reset();
    EXPECT_LT(clock.elapsed(), 3000);
    // Frees the sockets accepted by the silent server, which nothing else deletes.
    qDeleteAll(held);
}

} // namespace
