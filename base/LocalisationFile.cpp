// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/LocalisationFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

namespace {

QString unquote(const QString& value)
{
    const QString t = value.trimmed();
    if (t.size() >= 2 && t.startsWith(QLatin1Char('"')) && t.endsWith(QLatin1Char('"')))
        return t.mid(1, t.size() - 2);
    return t;
}

bool validLanguageName(const QString& name)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-]{1,16}$"));
    return re.match(name).hasMatch();
}

} // namespace

QString LanguageFile::text(const QString& section, const QString& key) const
{
    // Sections and keys are stored in lower case, so lookups ignore case. A missing text reads as
    // empty; hasText tells that apart from an empty text.
    return texts.value(section.toLower()).value(key.toLower());
}

bool LanguageFile::hasText(const QString& section, const QString& key) const
{
    const auto s = texts.constFind(section.toLower());
    return s != texts.constEnd() && s->contains(key.toLower());
}

std::optional<LanguageFile> ParseLanguageFile(const QByteArray& bytes, const QString& path, QString* error)
{
    auto fail = [error](const QString& why) -> std::optional<LanguageFile> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (bytes.size() > LanguageFile::kMaxSize)
        return fail(QStringLiteral("larger than %1 bytes").arg(LanguageFile::kMaxSize));
    QByteArray data = bytes;
    // A UTF-8 byte order mark is dropped before the signature is checked.
    if (data.startsWith("\xEF\xBB\xBF"))
        data.remove(0, 3);
    if (!data.startsWith(LanguageFile::kSignature))
        return fail(QStringLiteral("no signature \"%1\" on the first line").arg(LanguageFile::kSignature));
    if (data.contains('\0'))
        return fail(QStringLiteral("not a text file"));
    // hasError is read after the whole buffer is decoded in one call, so any invalid sequence
    // anywhere rejects the file.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(data);
    if (decoder.hasError())
        return fail(QStringLiteral("not valid UTF-8"));

    LanguageFile file;
    file.path = path;
    const QStringList lines = text.split(QLatin1Char('\n'));
    QString section;
    for (int i = 1; i < lines.size(); ++i) {
        QString line = lines[i];
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QString t = line.trimmed();
        if (t.isEmpty() || t.startsWith(QLatin1Char(';')) || t.startsWith(QLatin1Char('#')))
            continue;
        const QString where = QStringLiteral("line %1: ").arg(i + 1);
        if (t.startsWith(QLatin1Char('['))) {
            // "[]" fails on its size; "[ ]" passes that check but fails on the empty trimmed name.
            if (!t.endsWith(QLatin1Char(']')) || t.size() < 3)
                return fail(where + QStringLiteral("a section name must stand in [ ]"));
            section = t.mid(1, t.size() - 2).trimmed().toLower();
            if (section.isEmpty())
                return fail(where + QStringLiteral("empty section name"));
            continue;
        }
        // The split is at the first '=', so later ones belong to the text. A repeated key replaces
        // the earlier one, so the last one wins.
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            return fail(where + QStringLiteral("expected Key=Text"));
        const QString key = line.left(eq).trimmed().toLower();
        if (key.isEmpty())
            return fail(where + QStringLiteral("empty key"));
        if (section.isEmpty())
            return fail(where + QStringLiteral("text outside a section"));
        file.texts[section].insert(key, unquote(line.mid(eq + 1)));
    }

    // The [Language] section is taken out of texts, so its entries are never looked up as
    // translations.
    const QHash<QString, QString> header = file.texts.take(QStringLiteral("language"));
    file.name = header.value(QStringLiteral("name"));
    if (!validLanguageName(file.name))
        return fail(QStringLiteral("[Language] needs Name= with 1 to 16 letters, digits, '-' or '_'"));
    // Title falls back to the name both when it is missing and when it is empty.
    file.title = header.value(QStringLiteral("title"), file.name);
    if (file.title.isEmpty())
        file.title = file.name;
    // Only the flag's file name counts, joined by hand: QDir::filePath would take a name starting with ':'
    // as a path of its own (a resource), and "." or ".." would name a folder.
    const QString flag = QFileInfo(header.value(QStringLiteral("flag"))).fileName();
    // For example, Flag=../icons/de.png keeps only "de.png", which is then looked for in the
    // language file's own folder.
    if (!flag.isEmpty() && flag != QLatin1String(".") && flag != QLatin1String(".."))
        file.flagPath = QFileInfo(path).absolutePath() + QLatin1Char('/') + flag;
    return file;
}

std::optional<LanguageFile> ReadLanguageFile(const QString& path, QString* error)
{
    QFile f(path);
    // The size is checked before reading. The read is capped at kMaxSize + 1, so a file that grows
    // in the meantime still fails the parser's size check.
    if (f.size() > LanguageFile::kMaxSize) {
        if (error)
            *error = QStringLiteral("larger than %1 bytes").arg(LanguageFile::kMaxSize);
        return std::nullopt;
    }
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot be read: ") + f.errorString();
        return std::nullopt;
    }
    return ParseLanguageFile(f.read(LanguageFile::kMaxSize + 1), path, error);
}
