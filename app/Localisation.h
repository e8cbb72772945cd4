// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/EventLog.h"
#include "base/LocalisationFile.h"

#include <QImage>
#include <QObject>
#include <QReadWriteLock>
#include <QStringList>

#include <vector>

// The language engine: the design language "EN" plus the languages of the language files found in the
// "LANGS" folders. Translate switches the current language; the windows' clients then retranslate.
class TLanguageEngine : public QObject
{
    Q_OBJECT
public:
    static constexpr const char* kDesignLanguageName = "EN";
    static constexpr const char* kDefaultLanguage = "EN";
    static constexpr const char* kLangSubdirectory = "LANGS";

    // Reads every "*.lng" file of the folders, earlier folders first: a language found again later is
    // ignored. A malformed file, or one without the signature, is skipped with one log line.
    explicit TLanguageEngine(const QStringList& folders = DefaultLanguageFolders(), LogFn log = {},
                             QObject* parent = nullptr);

    // "LANGS" in the working folder, then "LANGS" beside the program file.
    static QStringList DefaultLanguageFolders();

    QString DesignLanguageName() const { return QString::fromLatin1(kDesignLanguageName); }
    // The design language first, then the file languages by name.
    QStringList AvailableLanguages() const;
    bool IsAvailable(const QString& name) const;
    QString LanguageTitle(const QString& name) const;
    // The language's flag, 24 x 16: the file's picture, else a drawn one.
    QImage Flag(const QString& name) const;

    // Switches to `name` (letter case ignored) when it is available, otherwise keeps the current
    // language; returns the current language name.
    QString Translate(const QString& name);
    QString CurrentLanguage() const;

    // The text of `key` in `section` in the current language, `designText` when it has none. Any thread.
    QString Text(const QString& section, const QString& key, const QString& designText) const;

Q_SIGNALS:
    void languageChanged(const QString& name);

private:
    int indexOf(const QString& name) const;

    std::vector<LanguageFile> languages_;
    mutable QReadWriteLock lock_;
    int current_ = -1; // -1: the design language
};

// The flag of the design language, drawn.
QImage DesignLanguageFlag();
