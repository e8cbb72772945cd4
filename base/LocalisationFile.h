// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>

// One language file: UTF-8 text whose first line begins with the signature "QEL_", then INI-style
// sections. [Language] names the language (Name, Title, Flag); every other section holds the texts of one
// window (keys are the controls' object names) or of the lexicon (keys 0 to 6). Section and key names match
// without regard to letter case. LANGS/README.md describes the format for translators.
struct LanguageFile
{
    static constexpr const char* kSignature = "QEL_";
    static constexpr const char* kExtension = ".lng";
    static constexpr qint64 kMaxSize = 256 * 1024;

    QString path;
    QString name;     // "CZ"
    QString title;    // "Čeština"; the name when the file gives none
    QString flagPath; // the flag picture beside the file; empty when the file names none
    // lower-case section -> lower-case key -> text
    QHash<QString, QHash<QString, QString>> texts;

    QString text(const QString& section, const QString& key) const;
    bool hasText(const QString& section, const QString& key) const;
};

// Parses the bytes of a language file found at `path` (used for the flag's folder). A file that must be
// skipped gives no value and a reason in `error`.
std::optional<LanguageFile> ParseLanguageFile(const QByteArray& bytes, const QString& path, QString* error);

// Reads and parses a file; an unreadable or oversized file is skipped like a malformed one.
std::optional<LanguageFile> ReadLanguageFile(const QString& path, QString* error);
