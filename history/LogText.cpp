// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/LogText.h"

namespace history {

QString LogSafe(const QString& text, int maxChars)
{
    QString out;
    const qsizetype shown = std::min<qsizetype>(text.size(), std::max(0, maxChars));
    out.reserve(shown + 8);
    for (qsizetype i = 0; i < shown; ++i) {
        const QChar c = text[i];
        const char16_t u = c.unicode();
        if (u == '\\')
            out += QLatin1String("\\\\");
        else if (u == '\r')
            out += QLatin1String("\\r");
        else if (u == '\n')
            out += QLatin1String("\\n");
        else if (u == '\t')
            out += QLatin1String("\\t");
        else if (u < 0x20 || u == 0x7f)
            out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        else if ((u >= 0x80 && u < 0xa0) || u == 0x2028 || u == 0x2029)
            out += QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    if (shown < text.size())
        out += QLatin1String("...");
    return out;
}

} // namespace history
