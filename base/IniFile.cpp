// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/IniFile.h"

#include "base/SafeFile.h"

#include <QFile>

namespace {

// The name is what stands between '[' and the first ']', trimmed, and anything after ']' is
// ignored: "[ Net ] x" is section "Net".
bool isSectionLine(const QString& line, QString* name = nullptr)
{
    const QString t = line.trimmed();
    if (!t.startsWith(QLatin1Char('[')))
        return false;
    const int close = t.indexOf(QLatin1Char(']'));
    if (close < 0)
        return false;
    if (name)
        *name = t.mid(1, close - 1).trimmed();
    return true;
}

// Blank lines, ';' comments and lines without '=' are never keys. The split is at the first '=',
// so a value may itself hold '='.
bool splitKeyLine(const QString& line, QString* key, QString* value)
{
    const QString t = line.trimmed();
    if (t.isEmpty() || t.startsWith(QLatin1Char(';')))
        return false;
    const int eq = line.indexOf(QLatin1Char('='));
    if (eq < 0)
        return false;
    *key = line.left(eq).trimmed();
    *value = line.mid(eq + 1).trimmed();
    return true;
}

// "$1F" and "0x1f" both read as hex 31; anything else is read as decimal. Trailing text or
// overflow makes toInt fail, and *out is then left as it was.
bool parseWholeNumber(const QString& text, int* out)
{
    bool ok = false;
    const QString t = text.trimmed();
    int v = 0;
    if (t.startsWith(QLatin1Char('$')) || t.startsWith(QStringLiteral("0x"), Qt::CaseInsensitive))
        v = t.mid(t.startsWith(QLatin1Char('$')) ? 1 : 2).toInt(&ok, 16);
    else
        v = t.toInt(&ok, 10);
    if (ok)
        *out = v;
    return ok;
}

} // namespace

IniFile::IniFile(QString path) : path_(std::move(path)) {}

bool IniFile::load()
{
    // Cleared first so that a file that cannot be opened reads as empty.
    lines_.clear();
    QFile f(path_);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // Lines are split on '\n' and a '\r' is chopped from each, so both LF and CRLF files load;
    // save always writes CRLF.
    const QString text = QString::fromLocal8Bit(f.readAll());
    lines_ = text.split(QLatin1Char('\n'));
    for (QString& l : lines_)
        if (l.endsWith(QLatin1Char('\r')))
            l.chop(1);
    // A final newline leaves one empty last element; dropping it keeps each load and save round
    // trip from adding a blank line.
    if (!lines_.isEmpty() && lines_.last().isEmpty())
        lines_.removeLast();
    return true;
}

bool IniFile::save(QString* error) const
{
    QByteArray out;
    for (const QString& l : lines_)
        out += l.toLocal8Bit() + "\r\n";
    // The settings must survive a power cut right after Save, and a full disk must leave the old file.
    return WriteFileSafely(path_, out, TSafeFile::Options{.durable = true, .mode = 0600}, error);
}

// The first matching section wins; a later duplicate of it is never read or written.
int IniFile::findSection(const QString& section) const
{
    for (int i = 0; i < lines_.size(); ++i) {
        QString name;
        if (isSectionLine(lines_[i], &name) && name.compare(section, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

int IniFile::findKey(int sectionLine, const QString& key) const
{
    // The search stops at the next section line. Of duplicate keys, the first is the one read and
    // replaced.
    for (int i = sectionLine + 1; i < lines_.size() && !isSectionLine(lines_[i]); ++i) {
        QString k, v;
        if (splitKeyLine(lines_[i], &k, &v) && k.compare(key, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

bool IniFile::contains(const QString& section, const QString& key) const
{
    const int s = findSection(section);
    return s >= 0 && findKey(s, key) >= 0;
}

QString IniFile::readString(const QString& section, const QString& key, const QString& def) const
{
    const int s = findSection(section);
    const int k = s >= 0 ? findKey(s, key) : -1;
    if (k < 0)
        return def;
    QString name, value;
    splitKeyLine(lines_[k], &name, &value);
    // Only one pair of matching quotes is taken off, so a value such as "a' keeps both of its
    // marks.
    if (value.size() >= 2 &&
        ((value.startsWith('"') && value.endsWith('"')) || (value.startsWith('\'') && value.endsWith('\''))))
        value = value.mid(1, value.size() - 2);
    return value;
}

int IniFile::readInteger(const QString& section, const QString& key, int def) const
{
    int v = def;
    // A missing key gives the empty default, which fails to parse and so yields def.
    if (!parseWholeNumber(readString(section, key, QString()), &v))
        return def;
    return v;
}

bool IniFile::readBool(const QString& section, const QString& key, bool def) const
{
    // A missing key or a value that is no number maps def to 1 or 0 and back. Any other number,
    // such as "2" or "-1", reads as true.
    return readInteger(section, key, def ? 1 : 0) != 0;
}

void IniFile::writeString(const QString& section, const QString& key, const QString& value)
{
    const QString line = key + QLatin1Char('=') + value;
    int s = findSection(section);
    if (s < 0) {
        // A missing section is appended at the end of the file together with its key.
        lines_.append(QLatin1Char('[') + section + QLatin1Char(']'));
        lines_.append(line);
        return;
    }
    const int k = findKey(s, key);
    if (k >= 0) {
        // The whole line is replaced, with the key spelled as the caller gives it.
        lines_[k] = line;
        return;
    }
    // New keys go after the section's last key, before any blank lines that separate it from the next one.
    int end = s + 1;
    while (end < lines_.size() && !isSectionLine(lines_[end]))
        ++end;
    // For example, with "[A]", "k=1", "", "[B]", the first loop stops at "[B]" and this loop backs
    // up over the blank line, so the new key goes right after "k=1".
    while (end > s + 1 && lines_[end - 1].trimmed().isEmpty())
        --end;
    lines_.insert(end, line);
}

void IniFile::writeInteger(const QString& section, const QString& key, int value)
{
    writeString(section, key, QString::number(value));
}

void IniFile::writeBool(const QString& section, const QString& key, bool value)
{
    writeString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}
