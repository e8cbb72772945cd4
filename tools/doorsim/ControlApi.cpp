// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/doorsim/ControlApi.h"

#include "tools/doorsim/Station.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QUrlQuery>

#include <optional>

namespace doorsim {

namespace {

// Every accepted request gets status 200 and the compact body {"ok":true}.
ControlAnswer ok()
{
    return {200, QJsonDocument(QJsonObject{{"ok", true}}).toJson(QJsonDocument::Compact)};
}

// A refusal carries status 400 and puts the reason under "error", so the caller can see which
// parameter was wrong.
ControlAnswer bad(const QString& why)
{
    return {400, QJsonDocument(QJsonObject{{"ok", false}, {"error", why}}).toJson(QJsonDocument::Compact)};
}

// Only the exact strings "1" and "2" count; a missing key, "01", " 1" or "3" all give nullopt,
// which each caller turns into a 400.
std::optional<int> oneOrTwo(const QUrlQuery& q, const QString& key)
{
    const QString v = q.queryItemValue(key);
    if (v == "1")
        return 1;
    if (v == "2")
        return 2;
    return std::nullopt;
}

} // namespace

// The target is turned into characters as Latin-1 before QUrl parses it, so each byte becomes
// exactly one character. Dispatch uses the path alone, compared exactly, and each branch reads
// only its own query items; other items are ignored.
ControlAnswer handleControl(Station& station, const QByteArray& target)
{
    const QUrl url(QString::fromLatin1(target));
    const QString path = url.path();
    const QUrlQuery q(url);

    if (path == "/sim/state")
        return {200, QJsonDocument(station.stateJson()).toJson(QJsonDocument::Indented)};

    if (path == "/sim/pictures") {
        QJsonArray digests;
        // The digests go into the array in the order sentDigests gives them, each converted as
        // Latin-1.
        for (const QByteArray& d : station.video().sentDigests())
            digests.append(QString::fromLatin1(d));
        return {200, QJsonDocument(QJsonObject{{"first_frame", qint64(station.video().firstDigestFrame())},
                                               {"sha256", digests}})
                         .toJson(QJsonDocument::Compact)};
    }

    if (path == "/sim/call") {
        // A missing state is not the same as an empty one: state= hangs up, while no state item at
        // all is refused.
        if (!q.hasQueryItem("state"))
            return bad("state missing");
        const QString s = q.queryItemValue("state");
        if (s == "O") {
            // ring() runs whether or not there is a telephone; only a station with one adds
            // "dialled" to the answer, otherwise the plain ok body is sent.
            const bool dialled = station.ring();
            if (!station.phone())
                return ok();
            return {200, QJsonDocument(QJsonObject{{"ok", true}, {"dialled", dialled}})
                             .toJson(QJsonDocument::Compact)};
        }
        if (s == "I")
            station.setCall(CallState::Active);
        else if (s.isEmpty())
            station.hangUp();
        else
            return bad("state must be O, I or empty");
        return ok();
    }
    if (path == "/sim/hangup") {
        // This is read before hangUp can change the phone's state. Without a phone it is false,
        // but hangUp still runs.
        const bool inCall = station.phone() && (station.phone()->state() == SipPhone::State::Ringing ||
                                                station.phone()->state() == SipPhone::State::Connected);
        station.hangUp();
        return {200,
                QJsonDocument(QJsonObject{{"ok", true}, {"hung_up", inCall}}).toJson(QJsonDocument::Compact)};
    }
    if (path == "/sim/door") {
        const auto n = oneOrTwo(q, "n");
        const QString open = q.queryItemValue("open");
        // Both parameters are checked before anything changes, so a half-valid request such as
        // n=1&open=2 leaves the door as it was.
        if (!n || (open != "0" && open != "1"))
            return bad("need n=1|2 and open=0|1");
        station.setDoor(*n, open == "1");
        return ok();
    }
    if (path == "/sim/relay") {
        const auto n = oneOrTwo(q, "n");
        if (!n)
            return bad("need n=1|2");
        station.pulseRelay(*n);
        return ok();
    }
    if (path == "/sim/video") {
        const QString m = q.queryItemValue("mode");
        if (m == "normal")
            station.video().setMode(VideoChannel::Mode::Normal);
        else if (m == "silent")
            station.video().setMode(VideoChannel::Mode::Silent);
        else if (m == "close")
            station.video().setMode(VideoChannel::Mode::Close);
        else if (m == "error")
            station.video().setMode(VideoChannel::Mode::Error);
        else
            return bad("mode must be normal, silent, close or error");
        return ok();
    }
    if (path == "/sim/refuse") {
        const QString st = q.queryItemValue("status");
        // The exact string check means toInt only ever sees one of these four values, so "0401" or
        // "401 " is refused.
        if (st != "0" && st != "401" && st != "404" && st != "500")
            return bad("status must be 401, 404, 500 or 0");
        station.setRefusal(st.toInt());
        return ok();
    }
    if (path == "/sim/callend") {
        const QString report = q.queryItemValue("report");
        if (report != "0" && report != "1")
            return bad("report must be 0 or 1");
        station.setReportsCallEnd(report == "1");
        return ok();
    }
    if (path == "/sim/events") {
        const QString m = q.queryItemValue("mode");
        if (m == "normal")
            station.events().setMode(EventChannel::Mode::Normal);
        else if (m == "close")
            station.events().setMode(EventChannel::Mode::Close);
        else if (m == "error")
            station.events().setMode(EventChannel::Mode::Error);
        else
            return bad("mode must be normal, close or error");
        return ok();
    }
    // Any other path gets 404 rather than 400, so a wrong path can be told apart from a wrong
    // parameter.
    return {404, QJsonDocument(QJsonObject{{"ok", false}, {"error", "unknown control path"}})
                     .toJson(QJsonDocument::Compact)};
}

} // namespace doorsim
