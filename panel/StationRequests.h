#pragma once

#include <QByteArray>
#include <QString>

// The requests a panel sends to its station. Each is the request line and, when the credential token is
// not empty, "Authorization: Basic <token>", every line ended by CR LF; the sender adds the closing empty
// line (CR LF).

// The event channel's request ("HTTPDotaz"), sent again after every block.
QByteArray EventsRequest(const QString& credentialToken);
// Opens lock relay 1 or 2.
QByteArray LockRequest(int lock, const QString& credentialToken);
