// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMap>

namespace doorsim {

struct HttpRequest;

// What the station received on its station paths, for tests to check request bytes exactly.
class RequestLog
{
public:
    void record(const HttpRequest& request, bool authorised);

    int count(const QByteArray& target) const { return counts_.value(target); }

    // {"requests": {target: n}, "unauthorized": {target: n},
    //  "last_request": {target: base64 of the raw bytes}, "last_authorization": text or null}
    QJsonObject toJson() const;

private:
    QMap<QByteArray, int> counts_;
    QMap<QByteArray, int> unauthorised_;
    QMap<QByteArray, QByteArray> lastRaw_;
    QByteArray lastAuthorization_;
    bool haveAuthorization_ = false;
};

} // namespace doorsim
