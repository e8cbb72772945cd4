// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/SendLogSmtp.h"

#include "base/IniFile.h"

#include <QFile>

#include <curl/curl.h>

#include <cstring>
#include <mutex>

#ifndef QEL_SMTP_URL
// Without a build-time value, each default is an empty string, which IsConfigured rejects for the
// URL and for both addresses.
#define QEL_SMTP_URL ""
#endif
#ifndef QEL_SMTP_USER
#define QEL_SMTP_USER ""
#endif
#ifndef QEL_SMTP_PASSWORD
#define QEL_SMTP_PASSWORD ""
#endif
#ifndef QEL_MAIL_FROM
#define QEL_MAIL_FROM ""
#endif
#ifndef QEL_MAIL_TO
#define QEL_MAIL_TO ""
#endif

namespace {

// A CR, LF or NUL could end a header line or an SMTP command early and start another, so no value
// may contain one.
bool headerSafe(const QString& v)
{
    return !v.contains(QLatin1Char('\r')) && !v.contains(QLatin1Char('\n')) && !v.contains(QLatin1Char('\0'));
}

// Both addresses are put between angle brackets in the envelope. So an address needs exactly one
// '@' with text on both sides and no bracket, quote or space: "a@b" passes, but "@b", "a@b@c" and
// "a b@c" do not.
bool plausibleAddress(const QString& a)
{
    return headerSafe(a) && a.count(QLatin1Char('@')) == 1 && !a.startsWith(QLatin1Char('@')) &&
           !a.endsWith(QLatin1Char('@')) && !a.contains(QLatin1Char('<')) && !a.contains(QLatin1Char('>')) &&
           !a.contains(QLatin1Char('"')) && !a.contains(QLatin1Char(' '));
}

// Holds the read state of one upload: the message being sent and how many of its bytes libcurl has
// already taken.
struct Upload
{
    const QByteArray* data;
    qsizetype pos = 0;
};

// Serves as libcurl's read callback: it copies at most size*count bytes from the current position
// and advances. At the end it returns 0, which libcurl takes as the end of the upload; a 10-byte
// message read through a 4-byte buffer returns 4, 4, 2, 0.
size_t readChunk(char* buffer, size_t size, size_t count, void* user)
{
    auto* up = static_cast<Upload*>(user);
    const size_t n = std::min<size_t>(size * count, size_t(up->data->size() - up->pos));
    std::memcpy(buffer, up->data->constData() + up->pos, n);
    up->pos += qsizetype(n);
    return n;
}

// Serves as libcurl's progress callback, called during the transfer. A nonzero return makes
// curl_easy_perform stop with an aborted-by-callback error, so setting the flag ends the transfer
// at the next call.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const std::atomic_bool*>(user)->load() ? 1 : 0;
}

} // namespace

// Takes the compile-time values; caFile and the time-outs keep their in-class defaults.
SupportMailbox SupportMailbox::BuildDefaults()
{
    SupportMailbox m;
    m.smtpUrl = QStringLiteral(QEL_SMTP_URL);
    m.smtpUser = QStringLiteral(QEL_SMTP_USER);
    m.smtpPassword = QStringLiteral(QEL_SMTP_PASSWORD);
    m.mailFrom = QStringLiteral(QEL_MAIL_FROM);
    m.mailTo = QStringLiteral(QEL_MAIL_TO);
    return m;
}

SupportMailbox SupportMailbox::FromSettingsFile(const QString& iniPath)
{
    // Each key missing from [support] keeps the value passed as its fallback, so a file may
    // override just one value.
    SupportMailbox m = BuildDefaults();
    IniFile ini(iniPath);
    ini.load();
    const QString section = QStringLiteral("support");
    m.smtpUrl = ini.readString(section, QStringLiteral("SmtpUrl"), m.smtpUrl);
    m.smtpUser = ini.readString(section, QStringLiteral("SmtpUser"), m.smtpUser);
    m.smtpPassword = ini.readString(section, QStringLiteral("SmtpPassword"), m.smtpPassword);
    m.mailFrom = ini.readString(section, QStringLiteral("MailFrom"), m.mailFrom);
    m.mailTo = ini.readString(section, QStringLiteral("MailTo"), m.mailTo);
    m.caFile = ini.readString(section, QStringLiteral("SmtpCaFile"), m.caFile);
    return m;
}

bool SupportMailbox::IsConfigured() const
{
    const bool url = smtpUrl.startsWith(QStringLiteral("smtp://"), Qt::CaseInsensitive) ||
                     smtpUrl.startsWith(QStringLiteral("smtps://"), Qt::CaseInsensitive);
    return url && headerSafe(smtpUrl) && headerSafe(smtpUser) && headerSafe(smtpPassword) &&
           plausibleAddress(mailFrom) && plausibleAddress(mailTo);
}

SmtpResult SendSmtpMessage(const SupportMailbox& mailbox, const QByteArray& message,
                           const std::atomic_bool& abort)
{
    // curl_global_init must run once before any easy handle and is not thread-safe. call_once
    // guarantees that even when sends start on several threads.
    static std::once_flag curlInit;
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    SmtpResult result;
    if (!mailbox.IsConfigured()) {
        result.error = QStringLiteral("no support mailbox is configured");
        return result;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.error = QStringLiteral("cannot start the mail client");
        return result;
    }
    // These UTF-8 copies live until the function returns, past curl_easy_perform.
    const QByteArray url = mailbox.smtpUrl.toUtf8();
    const QByteArray user = mailbox.smtpUser.toUtf8();
    const QByteArray password = mailbox.smtpPassword.toUtf8();
    // The envelope addresses get the angle brackets that SMTP's MAIL FROM and RCPT TO use.
    const QByteArray from = "<" + mailbox.mailFrom.toUtf8() + ">";
    const QByteArray to = "<" + mailbox.mailTo.toUtf8() + ">";
    curl_slist* recipients = curl_slist_append(nullptr, to.constData());
    // libcurl writes its detailed error text here during the transfer, so the buffer must outlive
    // curl_easy_perform. It starts empty so that an unused buffer can be recognised below.
    char errorText[CURL_ERROR_SIZE] = {};
    Upload upload{&message};

    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    // Only the SMTP schemes are allowed, whatever scheme the configured URL names.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // A login never goes over a connection without encryption: with a user name STARTTLS is required, and
    // a server that does not offer it gets no AUTH command at all.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, long(user.isEmpty() ? CURLUSESSL_TRY : CURLUSESSL_ALL));
    // encodeName gives the path in the file system's encoding, the form in which the file is
    // opened.
    const QByteArray caFile = QFile::encodeName(mailbox.caFile);
    if (!caFile.isEmpty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.constData());
    if (!user.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password.constData());
    }
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.constData());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readChunk);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    // Tells libcurl the size of the upload up front.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(message.size()));
    // No signals from libcurl, since the call runs off the GUI thread and libcurl's resolver
    // time-outs would otherwise use them.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(mailbox.connectTimeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, long(mailbox.totalTimeoutSeconds));
    // Works together with LOW_SPEED_TIME: less than 1 byte per second for stallTimeoutSeconds ends
    // the transfer. By default a stalled server is given up after 30 seconds instead of the
    // 300-second total.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(mailbox.stallTimeoutSeconds));
    // libcurl only calls the progress callback when progress is switched on.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
    // libcurl takes a plain void pointer; progress only loads the flag and never stores to it.
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic_bool*>(&abort));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);

    const CURLcode rc = curl_easy_perform(curl);
    result.ok = rc == CURLE_OK;
    // A refused STARTTLS gets its own message, because libcurl's text would not say that the login
    // was held back.
    if (rc == CURLE_USE_SSL_FAILED)
        result.error =
            QStringLiteral("the mail server offers no encryption (STARTTLS); the login was not sent");
    else if (!result.ok)
        result.error = QString::fromUtf8(errorText[0] ? errorText : curl_easy_strerror(rc));
    // The recipient list and the handle are freed after the perform on success and failure alike.
    curl_slist_free_all(recipients);
    curl_easy_cleanup(curl);
    return result;
}
