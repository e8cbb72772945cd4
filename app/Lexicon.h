#pragma once

#include <QString>

class TLanguageEngine;

// The texts the code shows itself (message boxes, the SIP mode label), in the current language.
class TLexicon
{
public:
    static constexpr int kItemCount = 7;

    explicit TLexicon(const TLanguageEngine* engine = nullptr) : engine_(engine) {}

    // The item's design text (English).
    static QString DesignItem(int index);
    // The item in the engine's current language; the design text when the language has none, empty for
    // an index outside 0..6.
    QString GetItem(int index) const;

private:
    const TLanguageEngine* engine_;
};

// The process-wide lexicon the data module installs (nullptr removes it). Callers take the text at the
// moment they show it; without an installed lexicon the design texts are returned.
void SetProcessLexicon(const TLexicon* lexicon);
QString LexiconItem(int index);
