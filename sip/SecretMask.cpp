// SPDX-License-Identifier: GPL-3.0-or-later
#include "sip/SecretMask.h"

#include <algorithm>
#include <vector>

void TSecretMask::AddSecret(const QByteArray& secret)
{
    // carried_ stays index-parallel to secrets_, so empty and duplicate secrets add neither.
    if (secret.isEmpty() || secrets_.contains(secret))
        return;
    secrets_.append(secret);
    carried_.append(0);
}

QByteArray TSecretMask::MaskComplete(const QByteArray& text) const
{
    QByteArray result = text;
    for (const QByteArray& secret : secrets_)
        result.replace(secret, kMaskText);
    return result;
}

QByteArray TSecretMask::MaskStreamPiece(const QByteArray& piece)
{
    const qsizetype n = piece.size();
    // Bytes hidden by any secret are marked; all secrets' marks are merged before the output is
    // built.
    std::vector<bool> hidden(size_t(n), false);
    for (qsizetype s = 0; s < secrets_.size(); ++s) {
        const QByteArray& secret = secrets_[s];
        const qsizetype len = secret.size();
        // The rest of a secret whose beginning ended the previous piece.
        if (const qsizetype done = carried_[s]; done > 0) {
            // Example: secret "abcd" with "ab" carried. Piece "cdX" hides 2 bytes and resets the
            // carry. Piece "c" hides 1, carries 3, and skips the search below.
            const qsizetype rest = std::min(len - done, n);
            if (piece.left(rest) == secret.mid(done, rest)) {
                std::fill_n(hidden.begin(), rest, true);
                carried_[s] = (rest == len - done) ? 0 : done + rest;
                if (carried_[s] > 0)
                    continue; // the whole piece belongs to the secret
            } else {
                // Bytes of a false start are already hidden in the previous piece; only the carry
                // is dropped.
                carried_[s] = 0;
            }
        }
        // Searching again from at + 1 also finds overlapping occurrences.
        for (qsizetype at = piece.indexOf(secret); at >= 0; at = piece.indexOf(secret, at + 1))
            std::fill_n(hidden.begin() + at, len, true);
        // The longest end of the piece that begins the secret.
        for (qsizetype k = std::min(len - 1, n); k > 0; --k) {
            if (piece.endsWith(secret.left(k))) {
                std::fill(hidden.end() - k, hidden.end(), true);
                carried_[s] = k;
                break;
            }
        }
    }
    QByteArray out;
    out.reserve(n);
    // Each run of hidden bytes becomes one kMaskText, whatever its length.
    for (qsizetype i = 0; i < n;) {
        if (!hidden[size_t(i)]) {
            out.append(piece[i++]);
            continue;
        }
        out.append(kMaskText);
        while (i < n && hidden[size_t(i)])
            ++i;
    }
    return out;
}
