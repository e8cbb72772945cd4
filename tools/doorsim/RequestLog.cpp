// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/doorsim/RequestLog.h"

#include "tools/doorsim/Http.h"

namespace doorsim {

void RequestLog::record(const HttpRequest& request, bool authorised)
{
    // A peer sending ever new targets must not grow the log without bound.
    constexpr qsizetype kMaxTargets = 256;
    // Once 256 targets are counted, new targets share the "*other*" counter while known targets
    // keep their own.
    const QByteArray key = counts_.contains(request.target) || counts_.size() < kMaxTargets
                               ? request.target
                               : QByteArray("*other*");
    ++counts_[key];
    if (!authorised)
        ++unauthorised_[key];
    // Only the latest raw request is kept per key.
    lastRaw_[key] = request.raw;
    // The authorization fields follow the most recent request of any target; one without the
    // header makes "last_authorization" null again.
    haveAuthorization_ = request.hasHeader("Authorization");
    lastAuthorization_ = request.header("Authorization");
}

QJsonObject RequestLog::toJson() const
{
    QJsonObject counts, unauthorised, raw;
    for (auto it = counts_.begin(); it != counts_.end(); ++it)
        counts.insert(QString::fromLatin1(it.key()), it.value());
    for (auto it = unauthorised_.begin(); it != unauthorised_.end(); ++it)
        unauthorised.insert(QString::fromLatin1(it.key()), it.value());
    for (auto it = lastRaw_.begin(); it != lastRaw_.end(); ++it)
        raw.insert(QString::fromLatin1(it.key()), QString::fromLatin1(it.value().toBase64()));
    QJsonObject o;
    o.insert("requests", counts);
    o.insert("unauthorized", unauthorised);
    o.insert("last_request", raw);
    o.insert("last_authorization",
             haveAuthorization_ ? QJsonValue(QString::fromLatin1(lastAuthorization_)) : QJsonValue());
    return o;
}

} // namespace doorsim
