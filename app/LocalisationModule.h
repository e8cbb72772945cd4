// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "app/Localisation.h"
#include "base/EventLog.h"
#include "base/Lexicon.h"

#include <QObject>

// Holds the language engine and the lexicon; created last at program start. While it exists its lexicon
// is the process-wide one (LexiconItem).
class TDataModule1 : public QObject
{
    Q_OBJECT
public:
    explicit TDataModule1(LogFn log, QObject* parent = nullptr,
                          const QStringList& languageFolders = TLanguageEngine::DefaultLanguageFolders());
    ~TDataModule1() override;

    TLanguageEngine* const LangManEngine1;
    const TLexicon DesignedLexicon1;
};
