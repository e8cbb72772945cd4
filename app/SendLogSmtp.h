// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>

// The support mailbox the log goes to. Its values are build-time defaults (CMake options QEL_SMTP_URL,
// QEL_SMTP_USER, QEL_SMTP_PASSWORD, QEL_MAIL_FROM, QEL_MAIL_TO; empty unless a supplier sets them) that the
// optional section [support] of the settings file overrides key by key (SmtpUrl, SmtpUser, SmtpPassword,
// MailFrom, MailTo, SmtpCaFile). The program only reads that section.
struct SupportMailbox
{
    // smtp://host[:port] or smtps://host[:port]. Over smtp:// a login is sent only after STARTTLS; without a
    // login STARTTLS is used when the server offers it.
    QString smtpUrl;
    QString smtpUser;
    QString smtpPassword;
    QString caFile; // certificates that the server's certificate may be signed by; empty: the system's
    QString mailFrom;
    QString mailTo;
    int connectTimeoutSeconds = 10;
    // A transfer that moves nothing for this long is given up; none takes longer than the total.
    int stallTimeoutSeconds = 30;
    int totalTimeoutSeconds = 300;

    static SupportMailbox BuildDefaults();
    static SupportMailbox FromSettingsFile(const QString& iniPath);

    // A server URL and both addresses are set, and none of the values could break the message headers.
    bool IsConfigured() const;
};

struct SmtpResult
{
    bool ok = false;
    QString error;
};

// Sends one message (CR LF lines, headers included) to the mailbox over SMTP with libcurl, with the
// mailbox's time-outs. Setting `abort` ends a running transfer early. Blocking: run it off the GUI thread.
SmtpResult SendSmtpMessage(const SupportMailbox& mailbox, const QByteArray& message,
                           const std::atomic_bool& abort);
