// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/SendLogMessage.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

namespace {

// SMTP allows 998 octets per line; longer comment lines are broken without losing characters.
constexpr qsizetype kMaxLineBytes = 998;

// Gives one uuencoding character from the low six bits of v. Values 1 to 63 become the characters
// 33 to 95, and 0 becomes "`" instead of a space; v = 45 gives 'M', the length mark of a full
// line.
char uuChar(unsigned v)
{
    v &= 0x3F;
    return v ? char(32 + v) : '`';
}

// Splits one body line into pieces of at most kMaxLineBytes UTF-8 bytes. The character count n
// shrinks by a quarter until its UTF-8 fits: a 1200-character ASCII line tries 1200, then 900, and
// gives pieces of 900 and 300 characters. An empty line still yields one empty piece, so the
// comment's blank lines survive.
QList<QByteArray> smtpLines(const QString& line)
{
    QList<QByteArray> out;
    QString rest = line;
    do {
        qsizetype n = rest.size();
        while (rest.left(n).toUtf8().size() > kMaxLineBytes)
            n = n * 3 / 4;
        // A cut between the two halves of a surrogate pair would make both halves invalid UTF-8,
        // so the cut moves back one character.
        if (n < rest.size() && n > 0 && rest.at(n - 1).isHighSurrogate())
            --n;
        out << rest.left(n).toUtf8();
        rest = rest.mid(n);
    } while (!rest.isEmpty());
    return out;
}

} // namespace

// Each group of three input bytes becomes four six-bit characters, and each line starts with its
// byte count as a uuChar. A short last group is padded with zero bytes, but the count keeps the
// true length: 46 bytes give a full line starting with 'M', then "!" and four characters for the
// one byte left. Empty data gives only the begin, "`" and end lines.
QByteArray UUEncode(const QByteArray& data, const QString& fileName)
{
    QByteArray out = "begin 644 " + fileName.toUtf8() + "\r\n";
    for (qsizetype pos = 0; pos < data.size(); pos += 45) {
        const qsizetype n = std::min<qsizetype>(45, data.size() - pos);
        out += uuChar(unsigned(n));
        for (qsizetype i = 0; i < n; i += 3) {
            const unsigned b0 = uchar(data[pos + i]);
            const unsigned b1 = i + 1 < n ? uchar(data[pos + i + 1]) : 0;
            const unsigned b2 = i + 2 < n ? uchar(data[pos + i + 2]) : 0;
            out += uuChar(b0 >> 2);
            out += uuChar((b0 << 4) | (b1 >> 4));
            out += uuChar((b1 << 2) | (b2 >> 6));
            out += uuChar(b2);
        }
        out += "\r\n";
    }
    // The "`" line is a data line of length zero, which ends the data before "end".
    out += "`\r\nend\r\n";
    return out;
}

// Carriage returns go first, so CR LF and LF comments split alike. A final newline would leave an
// empty last element, which is dropped: "a\nb\n" gives "a" and "b", and "\n" gives one empty line.
QStringList LogMailBodyLines(const QString& comment, const QString& answer, const QString& attachmentNote)
{
    QString text = comment;
    text.remove(QLatin1Char('\r'));
    QStringList lines;
    if (!text.isEmpty()) {
        lines = text.split(QLatin1Char('\n'));
        if (text.endsWith(QLatin1Char('\n')))
            lines.removeLast();
    }
    QString answerLine = answer;
    // The answer address must stay on the single line under its heading, so its line breaks become
    // spaces.
    answerLine.remove(QLatin1Char('\r')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    lines << QStringLiteral("----------- E-mail for answer:------------") << answerLine
          << QStringLiteral("----------- Log file:---------------------") << attachmentNote;
    return lines;
}

std::optional<QByteArray> ComposeLogMail(const LogMailParts& parts, QString* error)
{
    const QFileInfo info(parts.logFilePath);
    // A path that is empty, names a directory or names nothing counts as "no log file", not as an
    // error. Only a file that exists and then fails to open or read stops the composition.
    const bool attached = !parts.logFilePath.isEmpty() && info.isFile();
    QByteArray log;
    if (attached) {
        QFile f(parts.logFilePath);
        if (!f.open(QIODevice::ReadOnly)) {
            if (error)
                *error = QStringLiteral("cannot read ") + parts.logFilePath + QStringLiteral(": ") +
                         f.errorString();
            return std::nullopt;
        }
        log = f.readAll();
        if (f.error() != QFileDevice::NoError) {
            if (error)
                *error = QStringLiteral("cannot read ") + parts.logFilePath + QStringLiteral(": ") +
                         f.errorString();
            return std::nullopt;
        }
    }
    const QString note = attached ? QStringLiteral("Included") : QStringLiteral("Log file not found");

    const QByteArray from = parts.from.toUtf8(), to = parts.to.toUtf8();
    QByteArray m;
    // The headers are built as bytes. The addresses go in as UTF-8 as given, and the sender
    // appears as both display name and address.
    m += "Date: " + QDateTime::currentDateTime().toString(Qt::RFC2822Date).toLatin1() + "\r\n";
    m += "From: \"" + from + "\" <" + from + ">\r\n";
    m += "To: <" + to + ">\r\n";
    m += QByteArray("Subject: ") + kLogMailSubject + "\r\n";
    // A new random UUID on each call gives every message its own Message-ID.
    m += "Message-ID: <" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces) + "@qelpanel>\r\n";
    m += "MIME-Version: 1.0\r\n";
    m += "Content-Type: text/plain; charset=UTF-8\r\n";
    m += "Content-Transfer-Encoding: 8bit\r\n";
    // The empty line ends the headers. Each body line is cut by smtpLines before its CR LF is
    // added.
    m += "\r\n";
    for (const QString& line : LogMailBodyLines(parts.comment, parts.answer, note))
        for (const QByteArray& l : smtpLines(line))
            m += l + "\r\n";
    if (attached)
        m += "\r\n" + UUEncode(log, info.fileName());
    return m;
}
