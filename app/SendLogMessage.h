// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// The e-mail that carries the log file to the support mailbox: a plain-text message whose body is the
// operator's comment, the answer address and an attachment note, followed by the log file uuencoded.

inline constexpr const char* kLogMailSubject = "QELPanel log file";

// Classic uuencoding: "begin 644 <name>", lines of up to 45 bytes, the "`" line and "end", each line
// ended by CR LF.
QByteArray UUEncode(const QByteArray& data, const QString& fileName);

// The body lines: the comment's lines (none for an empty comment), then the four fixed lines.
QStringList LogMailBodyLines(const QString& comment, const QString& answer, const QString& attachmentNote);

struct LogMailParts
{
    QString from;
    QString to;
    QString comment;
    QString answer;
    QString logFilePath;
};

// The whole message (headers, body, attachment) as sent over SMTP, lines ended by CR LF. The log file is
// read now; when it is not there the note says "Log file not found" and no attachment follows. A log file
// that exists but cannot be read gives no message and the reason in `error`.
std::optional<QByteArray> ComposeLogMail(const LogMailParts& parts, QString* error);
