// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Localisation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace {

// Size shared by the drawn flags and by the file pictures, which Flag scales to it.
constexpr int kFlagWidth = 24;
constexpr int kFlagHeight = 16;

// A language whose file names no usable picture gets a plain grey flag with a dark border.
QImage placeholderFlag()
{
    // Premultiplied ARGB matches the drawn design flag's format, so both kinds of drawn flag come
    // out alike.
    QImage img(kFlagWidth, kFlagHeight, QImage::Format_ARGB32_Premultiplied);
    img.fill(QColor(0xC8, 0xCC, 0xD0));
    QPainter p(&img);
    p.setPen(QColor(0x50, 0x58, 0x60));
    p.drawRect(0, 0, kFlagWidth - 1, kFlagHeight - 1);
    return img;
}

} // namespace

// The flag is a blue field with white diagonals under thinner red ones, then a white cross under a
// narrower red cross.
QImage DesignLanguageFlag()
{
    QImage img(kFlagWidth, kFlagHeight, QImage::Format_ARGB32_Premultiplied);
    const QColor blue(0x01, 0x21, 0x69), red(0xC8, 0x10, 0x2E);
    img.fill(blue);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal w = kFlagWidth, h = kFlagHeight;
    p.setPen(QPen(Qt::white, 3.2));
    p.drawLine(QPointF(0, 0), QPointF(w, h));
    p.drawLine(QPointF(0, h), QPointF(w, 0));
    p.setPen(QPen(red, 1.1));
    p.drawLine(QPointF(0, 0), QPointF(w, h));
    p.drawLine(QPointF(0, h), QPointF(w, 0));
    // Antialiasing is off for the crosses so their bars fill whole pixels: with w 24 and h 16 the
    // white vertical bar covers x 9 to 15 and the red one x 10 to 14, and the horizontal bars
    // cover y 5 to 11 and 6 to 10.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillRect(QRectF(w / 2 - 3, 0, 6, h), Qt::white);
    p.fillRect(QRectF(0, h / 2 - 3, w, 6), Qt::white);
    p.fillRect(QRectF(w / 2 - 2, 0, 4, h), red);
    p.fillRect(QRectF(0, h / 2 - 2, w, 4), red);
    return img;
}

TLanguageEngine::TLanguageEngine(const QStringList& folders, LogFn log, QObject* parent) : QObject(parent)
{
    // Folders are compared by canonical path, so two entries that resolve to the same directory
    // are read once; a folder that does not exist has an empty canonical path and is skipped.
    QStringList seenFolders;
    for (const QString& folder : folders) {
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        if (canonical.isEmpty() || seenFolders.contains(canonical))
            continue;
        seenFolders << canonical;
        // Readable plain files ending in the language extension, listed by name, so the files of
        // one folder are read in name order.
        const QFileInfoList entries =
            QDir(canonical).entryInfoList({QStringLiteral("*") + QLatin1String(LanguageFile::kExtension)},
                                          QDir::Files | QDir::Readable, QDir::Name);
        for (const QFileInfo& entry : entries) {
            QString error;
            std::optional<LanguageFile> file = ReadLanguageFile(entry.absoluteFilePath(), &error);
            // An unreadable file costs one log line, and only when a log function was given; the
            // reason is the error text ReadLanguageFile filled in.
            if (!file) {
                if (log)
                    log(QStringLiteral("LANGUAGE: skipped ") + entry.absoluteFilePath() +
                        QStringLiteral(": ") + error);
                continue;
            }
            // A file naming the design language, or a language an earlier file or folder already
            // gave, is dropped with no log line; names are compared ignoring case, so the first
            // file found wins.
            if (file->name.compare(DesignLanguageName(), Qt::CaseInsensitive) == 0 ||
                indexOf(file->name) >= 0)
                continue;
            languages_.push_back(std::move(*file));
        }
    }
    // Sorting happens after every folder is read, so folder order decides only which duplicate is
    // kept. The sort compares case-sensitively, although every lookup through indexOf ignores
    // case.
    std::sort(languages_.begin(), languages_.end(),
              [](const LanguageFile& a, const LanguageFile& b) { return a.name < b.name; });
}

// The working folder comes first, so its files win over same-named languages beside the program.
QStringList TLanguageEngine::DefaultLanguageFolders()
{
    const QString sub = QLatin1String(kLangSubdirectory);
    return {QDir::current().filePath(sub), QDir(QCoreApplication::applicationDirPath()).filePath(sub)};
}

// A linear search ignoring case; -1 when absent. The design language is never in languages_, so it
// also gives -1 and every caller tests for it apart.
int TLanguageEngine::indexOf(const QString& name) const
{
    for (size_t i = 0; i < languages_.size(); ++i)
        if (languages_[i].name.compare(name, Qt::CaseInsensitive) == 0)
            return int(i);
    return -1;
}

QStringList TLanguageEngine::AvailableLanguages() const
{
    QStringList names{DesignLanguageName()};
    for (const LanguageFile& f : languages_)
        names << f.name;
    return names;
}

bool TLanguageEngine::IsAvailable(const QString& name) const
{
    return name.compare(DesignLanguageName(), Qt::CaseInsensitive) == 0 || indexOf(name) >= 0;
}

// The file's title for a file language, "English" for the design language, and otherwise the name
// itself, unchanged.
QString TLanguageEngine::LanguageTitle(const QString& name) const
{
    const int i = indexOf(name);
    if (i >= 0)
        return languages_[i].title;
    return name.compare(DesignLanguageName(), Qt::CaseInsensitive) == 0 ? QStringLiteral("English") : name;
}

// A file language whose picture loads is scaled to 24 x 16 ignoring its aspect ratio. The design
// language gets the drawn flag. An unknown name, or a file language whose picture is missing or
// fails to load, gets the grey placeholder.
QImage TLanguageEngine::Flag(const QString& name) const
{
    const int i = indexOf(name);
    if (i < 0)
        return IsAvailable(name) ? DesignLanguageFlag() : placeholderFlag();
    QImage picture;
    if (!languages_[i].flagPath.isEmpty() && picture.load(languages_[i].flagPath) && !picture.isNull())
        return picture.scaled(kFlagWidth, kFlagHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return placeholderFlag();
}

QString TLanguageEngine::Translate(const QString& name)
{
    // -2 marks a name that is not available, -1 the design language, and any other value an index
    // into languages_.
    int target = -2;
    if (name.compare(DesignLanguageName(), Qt::CaseInsensitive) == 0)
        target = -1;
    else if (const int i = indexOf(name); i >= 0)
        target = i;
    if (target != -2) {
        bool changed = false;
        {
            // Only the assignment is under the write lock. The signal goes out after the lock is
            // released because its handlers call Text, which takes the read lock. QReadWriteLock
            // is non-recursive by default, so on a direct connection that would deadlock.
            QWriteLocker locker(&lock_);
            changed = current_ != target;
            current_ = target;
        }
        // Choosing the language that is already current emits nothing, so clients do not
        // retranslate for nothing.
        if (changed)
            Q_EMIT languageChanged(CurrentLanguage());
    }
    return CurrentLanguage();
}

QString TLanguageEngine::CurrentLanguage() const
{
    QReadLocker locker(&lock_);
    // current_ is read under the lock; languages_ is filled only in the constructor, so indexing
    // it needs no further guard.
    return current_ < 0 ? DesignLanguageName() : languages_[current_].name;
}

QString TLanguageEngine::Text(const QString& section, const QString& key, const QString& designText) const
{
    QReadLocker locker(&lock_);
    if (current_ < 0)
        return designText;
    const LanguageFile& f = languages_[current_];
    // A key the file lacks falls back to the design text, so a partly translated file shows the
    // missing texts in English.
    return f.hasText(section, key) ? f.text(section, key) : designText;
}
