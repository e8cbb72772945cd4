// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/RingNotice.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QSaveFile>
#include <QVariantMap>

namespace {
// The service name, object path and interface of the freedesktop desktop notification
// specification, shared by Notify, CloseNotification and the two signals.
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
} // namespace

TRingNotice::TRingNotice(std::function<void(const QString&)> log, QObject* parent)
    : QObject(parent), log_(std::move(log))
{
}

TRingNotice::~TRingNotice() = default;

// Only the first failure reaches the log for the object's whole life: nothing shown sets
// failureLogged_ back.
void TRingNotice::LogOnce(const QString& line)
{
    if (failureLogged_)
        return;
    failureLogged_ = true;
    if (log_)
        log_(line);
}

// Returns an empty path when there is no picture, no usable folder or the write fails; Show then
// sends the icon name instead of a picture.
QString TRingNotice::WritePicture(const QImage& picture)
{
    if (picture.isNull() || !pictures_.isValid())
        return {};
    // A new name each time: a notification service may still read the previous picture.
    const QString path = pictures_.filePath(QStringLiteral("ring-%1.png").arg(generation_));
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and commit() renames it, so a service never reads a
    // half-written PNG.
    if (!file.open(QIODevice::WriteOnly) || !picture.save(&file, "PNG") || !file.commit())
        return {};
    // With generation_ at 3 this writes ring-3.png and removes ring-2.png, keeping one picture on
    // disk.
    const QString previous = pictures_.filePath(QStringLiteral("ring-%1.png").arg(generation_ - 1));
    QFile::remove(previous);
    return path;
}

void TRingNotice::Show(const QString& summary, const QString& body, const QImage& picture)
{
    // Without an address of its session bus the D-Bus library would start a bus of its own for the display
    // (X11 autolaunch), which nobody ends: such a desktop has no notification service to reach anyway.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") &&
        !QFileInfo::exists(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/bus"))) {
        LogOnce(QStringLiteral("Desktop notification: no session D-Bus, a ring is not announced there"));
        return;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        LogOnce(QStringLiteral("Desktop notification: no session D-Bus, a ring is not announced there"));
        return;
    }
    if (!subscribed_) {
        // From whoever holds the service name at the moment: the id ties the signal to our notification.
        bus.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                    SLOT(OnActionInvoked(uint, QString)));
        bus.connect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                    SLOT(OnClosed(uint, uint)));
        subscribed_ = true;
    }
    // Incremented before WritePicture so the file name carries the new generation; the captured
    // copy lets the reply tell whether it still belongs to the latest Show.
    const quint64 generation = ++generation_;
    const QString picturePath = WritePicture(picture);
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("qelpanel"));
    hints.insert(QStringLiteral("category"), QStringLiteral("call.incoming"));
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(2)));
    if (!picturePath.isEmpty())
        hints.insert(QStringLiteral("image-path"), picturePath);
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // A nonzero shownId_ asks the service to replace the notification already shown, 0 asks for a
    // new one; the action list pairs the key "default" with the body as its label, and -1 leaves
    // the expiry to the service.
    call << QStringLiteral("QELPanel") << shownId_
         << (picturePath.isEmpty() ? QStringLiteral("qelpanel") : picturePath) << summary << body
         << QStringList{QStringLiteral("default"), body} << hints << qint32(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kCallTimeoutMs), this);
    connect(
        watcher, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            QDBusPendingReply<uint> reply = *w;
            if (reply.isError()) {
                LogOnce(QStringLiteral("Desktop notification: not shown (%1)").arg(reply.error().message()));
                return;
            }
            // A Show or Close since this call changed generation_, so a stale reply's notification
            // is closed at once instead of being tracked.
            if (generation == generation_) {
                shownId_ = reply.value();
            } else if (reply.value() != 0) {
                // Closed or replaced before the service answered.
                QDBusMessage close = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                                    QStringLiteral("CloseNotification"));
                close << reply.value();
                QDBusConnection::sessionBus().call(close, QDBus::NoBlock);
            }
        });
}

void TRingNotice::Close()
{
    // Raising the generation marks any Notify still awaiting its answer as stale, so its
    // notification is closed when the answer arrives.
    ++generation_;
    const uint id = std::exchange(shownId_, 0);
    if (id == 0)
        return;
    QDBusMessage close =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
    close << id;
    QDBusConnection::sessionBus().call(close, QDBus::NoBlock);
}

void TRingNotice::OnActionInvoked(uint id, const QString& action)
{
    // Only the default action on the notification now tracked raises activated; clicks on stale or
    // foreign ids are ignored.
    if (id != 0 && id == shownId_ && action == QLatin1String("default"))
        Q_EMIT activated();
}

void TRingNotice::OnClosed(uint id, uint /*reason*/)
{
    // Forgetting the id makes the next Show ask for a new notification rather than replace one the
    // service has closed.
    if (id != 0 && id == shownId_)
        shownId_ = 0;
}
