// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

// An INI file with the private-profile semantics: sections and keys match without regard to letter case,
// values read back lose surrounding blanks (and one pair of enclosing quotes), every other line of the file
// (other sections, unknown keys, comments) is kept as it was when the file is saved.
class IniFile
{
public:
    explicit IniFile(QString path);

    // Reads the file; a missing or unreadable file reads as empty. Returns true when the file was read.
    bool load();
    // Writes the file atomically and durably (see TSafeFile), readable and writable by its owner only.
    // Returns false on failure, with *error saying what failed; the file is then as it was.
    bool save(QString* error = nullptr) const;

    QString path() const { return path_; }
    bool contains(const QString& section, const QString& key) const;
    QString readString(const QString& section, const QString& key, const QString& def) const;
    // A value that is not a whole number yields def.
    int readInteger(const QString& section, const QString& key, int def) const;
    // True for any whole number other than 0; a value that is not a number yields def.
    bool readBool(const QString& section, const QString& key, bool def) const;

    void writeString(const QString& section, const QString& key, const QString& value);
    void writeInteger(const QString& section, const QString& key, int value);
    void writeBool(const QString& section, const QString& key, bool value);

private:
    int findSection(const QString& section) const;
    int findKey(int sectionLine, const QString& key) const;

    QString path_;
    QStringList lines_;
};
