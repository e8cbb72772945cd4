// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/LocalisationModule.h"

// The engine has this module as its parent, so it is deleted with the module. LangManEngine1 is
// declared before DesignedLexicon1, so the lambda captures a pointer that is already set.
TDataModule1::TDataModule1(LogFn log, QObject* parent, const QStringList& languageFolders)
    : QObject(parent), LangManEngine1(new TLanguageEngine(languageFolders, std::move(log), this)),
      DesignedLexicon1(
          [engine = LangManEngine1](const QString& section, const QString& key, const QString& designText) {
              return engine->Text(section, key, designText);
          })
{
    setObjectName(QStringLiteral("DataModule1"));
    LangManEngine1->setObjectName(QStringLiteral("LangManEngine1"));
    // Installed here and removed in the destructor body, which runs before the members are
    // destroyed, so LexiconItem never reaches a destroyed lexicon.
    SetProcessLexicon(&DesignedLexicon1);
}

TDataModule1::~TDataModule1()
{
    SetProcessLexicon(nullptr);
}
