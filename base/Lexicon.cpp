// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/Lexicon.h"

#include <atomic>

namespace {

// Translations look items up by their index, so the order of these texts is part of the language
// files' keys.
const char* const kDesignItems[TLexicon::kItemCount] = {
    "Log send successful",
    "Log not send, check your internet connection",
    "Could not start UDP transport on port 5060 (Voice). Blocking program is: ",
    " Please stop this program.",
    "Some collisions on SIP audio port 5060",
    "SIP Server Mode",
    "Peer-to-Peer Mode",
};

// Atomic so that any thread may read or replace the pointer. The lexicon is not owned here; it
// must outlive its installation.
std::atomic<const TLexicon*> processLexicon{nullptr};

} // namespace

QString TLexicon::DesignItem(int index)
{
    if (index < 0 || index >= kItemCount)
        return {};
    return QString::fromLatin1(kDesignItems[index]);
}

QString TLexicon::GetItem(int index) const
{
    if (index < 0 || index >= kItemCount)
        return {};
    if (!lookup_)
        return DesignItem(index);
    // The lookup gets section "Lexicon", the index in decimal as key, and the design text to fall
    // back on.
    return lookup_(QStringLiteral("Lexicon"), QString::number(index), DesignItem(index));
}

void SetProcessLexicon(const TLexicon* lexicon)
{
    processLexicon.store(lexicon);
}

QString LexiconItem(int index)
{
    const TLexicon* lexicon = processLexicon.load();
    return lexicon ? lexicon->GetItem(index) : TLexicon::DesignItem(index);
}
