// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/QtWavePlayer.h"

#include <QSoundEffect>
#include <QThread>
#include <QUrl>

// Also constructed here: the one sound effect is a child of this player, so it lives on the
// player's thread and is destroyed along with it.
QtWavePlayer::QtWavePlayer(QObject* parent) : QObject(parent), effect_(new QSoundEffect(this)) {}

void QtWavePlayer::play(const QString& path, bool loop)
{
    // A call from another thread is posted as a queued call to the player's own thread and returns
    // before the sound starts, so the effect is only ever touched there.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, path, loop] { play(path, loop); }, Qt::QueuedConnection);
        return;
    }
    // Stopping first lets a new path replace whatever is playing, including an endless loop.
    effect_->stop();
    effect_->setSource(QUrl::fromLocalFile(path));
    effect_->setLoopCount(loop ? QSoundEffect::Infinite : 1);
    effect_->play();
}

void QtWavePlayer::stop()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this] { stop(); }, Qt::QueuedConnection);
        return;
    }
    effect_->stop();
}
