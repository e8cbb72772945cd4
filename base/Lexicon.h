// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <functional>
#include <utility>

// The text of `key` in `section` of the current language, `designText` when the language has none.
using TTextLookup =
    std::function<QString(const QString& section, const QString& key, const QString& designText)>;

// The texts the code shows itself (message boxes, the SIP mode label), in the current language.
class TLexicon
{
public:
    static constexpr int kItemCount = 7;

    explicit TLexicon(TTextLookup lookup = {}) : lookup_(std::move(lookup)) {}

    // The item's design text (English).
    static QString DesignItem(int index);
    // The item in the current language of the lookup; the design text when the language has none, empty for
    // an index outside 0..6.
    QString GetItem(int index) const;

private:
    TTextLookup lookup_;
};

// The process-wide lexicon the data module installs (nullptr removes it). Callers take the text at the
// moment they show it; without an installed lexicon the design texts are returned.
void SetProcessLexicon(const TLexicon* lexicon);
QString LexiconItem(int index);
