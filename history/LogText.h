// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace history {

// A text from outside (a station's name, another workstation's row) as a log line may carry it: CR, LF,
// TAB and every other control character written as an escape ("\r", "\n", "\t", "\x1b", "\u0085"), a
// backslash doubled, so one entry stays one line and says what was received. At most maxChars characters
// of the text are shown, then "...".
QString LogSafe(const QString& text, int maxChars = 200);

} // namespace history
