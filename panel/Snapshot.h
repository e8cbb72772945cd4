#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QImage>
#include <QString>

// The file of a camera snapshot: the snapshot folder, the panel's name label text (the station caption with
// a space on each side), "_", the local time as "yyyy-MM-dd HH-mm-ss" and ".JPG".
QString SnapshotFileName(const QString& directory, const QString& labelText, const QDateTime& when);

// Writes a snapshot: the video frame's own JPEG bytes when there are any, else the picture the camera area
// shows (the no-video picture), as PNG under the same name. The file appears only when written completely.
// False when the folder is missing or not writable, or there is nothing to write.
bool WriteSnapshot(const QString& path, const QByteArray& jpeg, const QImage& picture);
