// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>

// Hides secrets (the SIP password) in text that goes to the log. linphonec echoes what it reads on stdin,
// the password of "register" included, and its output arrives in arbitrary pieces, often one character
// at a time: a secret may be cut across two pieces. The mask therefore follows one output stream: a piece
// that ends with the beginning of a secret has that beginning hidden, and the next piece has the rest
// hidden when it continues the secret.
class TSecretMask
{
public:
    static constexpr const char* kMaskText = "********";

    void AddSecret(const QByteArray& secret);
    const QList<QByteArray>& Secrets() const { return secrets_; }

    // Whole occurrences only; for texts that are complete in themselves (a command line).
    QByteArray MaskComplete(const QByteArray& text) const;

    // The next piece of one output stream.
    QByteArray MaskStreamPiece(const QByteArray& piece);

private:
    QList<QByteArray> secrets_;
    // For each secret, how many of its leading bytes ended the previous piece (0: none).
    QList<qsizetype> carried_;
};
