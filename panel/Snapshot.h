// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QImage>
#include <QString>

// The file of a camera snapshot: the snapshot folder, the panel's name label text (the station caption with
// a space on each side; characters no file name can hold replaced, see FileNamePart), "_", the local time as
// "yyyy-MM-dd HH-mm-ss" and ".JPG".
QString SnapshotFileName(const QString& directory, const QString& labelText, const QDateTime& when);

// A picture encoded in the given format ("PNG", "JPG"); empty when it cannot be encoded.
QByteArray EncodePicture(const QImage& picture, const char* format);

// Writes the snapshot's bytes; the file appears only when written completely (a full disk leaves no file).
// An existing file is never replaced: when path is taken (another snapshot of the same second) the file is
// named "<path without .JPG>_<n>.JPG", the first free n from 2; *savedAs gets the name it was given and
// *sha256 the SHA-256 (lower-case hex) of the bytes written. False when there are no bytes or the file could
// not be written whole, with *error saying why.
bool WriteSnapshot(const QString& path, const QByteArray& bytes, QString* error = nullptr,
                   QString* savedAs = nullptr, QString* sha256 = nullptr);
