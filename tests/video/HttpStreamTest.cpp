// SPDX-License-Identifier: GPL-3.0-or-later
// An HTTP camera's answer through libcurl: Digest credentials are answered whatever the server's spelling
// of the algorithm (a server that writes "algorithm=md5", as motion's web server does), wrong ones end with
// the server's 401, and the body arrives as sent.
#include "video/HttpStream.h"

#include "tests/common/TestSupport.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <atomic>

namespace {

QByteArray Md5(const QByteArray& text)
{
    return QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
}

// One-request-per-connection HTTP server on 127.0.0.1 that asks for Digest credentials user:secret, its
// challenge naming the algorithm "md5" in lower case, and answers a correct response with Body.
class DigestServer
{
public:
    static constexpr const char* Body = "picture bytes";

    int port() const { return server_.port(); }
    int challenges() const { return challenges_.load(); }

private:
    QByteArray Answer(const QByteArray& request)
    {
        return Accepted(request) ? QByteArray("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n"
                                              "Content-Length: 13\r\nConnection: close\r\n\r\n") +
                                       Body
                                 : Challenge();
    }

    QByteArray Challenge()
    {
        ++challenges_;
        return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cam\",qop=\"auth\","
               "nonce=\"f201a7410331d3f3\",opaque=\"020fbe8c\",algorithm=md5\r\nContent-Length: 0\r\n"
               "Connection: close\r\n\r\n";
    }

    static bool Accepted(const QByteArray& request)
    {
        const QString text = QString::fromLatin1(request);
        const auto field = [&](const QString& name) {
            const QRegularExpression re(QStringLiteral("\\b") + name + QStringLiteral("=\"?([^\",\\r]*)\"?"));
            return re.match(text.section(QStringLiteral("Authorization: Digest "), 1)).captured(1).toLatin1();
        };
        if (!text.contains(QStringLiteral("Authorization: Digest ")))
            return false;
        const QByteArray ha1 = Md5(field("username") + ":cam:secret");
        const QByteArray ha2 = Md5("GET:" + field("uri"));
        const QByteArray expected = Md5(ha1 + ":" + field("nonce") + ":" + field("nc") + ":" +
                                        field("cnonce") + ":" + field("qop") + ":" + ha2);
        return field("username") == "user" && field("response") == expected;
    }

    std::atomic<int> challenges_{0};
    testsupport::LoopbackHttpServer server_{[this](const QByteArray& request) { return Answer(request); }};
};

QByteArray ReadAll(THttpStream& stream)
{
    QByteArray body;
    char block[4];
    for (int n; (n = stream.Read(block, sizeof block)) > 0;)
        body.append(block, n);
    return body;
}

} // namespace

TEST(HttpStream, AnswersADigestChallengeWhateverTheSpellingOfItsAlgorithm)
{
    DigestServer server;
    struct Case
    {
        const char* credentials;
        bool opens;
        long status;
    };
    const Case cases[] = {{"user:secret", true, 200}, {"user:wrong", false, 401}, {"", false, 401}};
    for (const Case& c : cases) {
        const QString at = *c.credentials ? QString::fromLatin1(c.credentials) + QLatin1Char('@') : QString();
        const QString url =
            QStringLiteral("http://") + at + QStringLiteral("127.0.0.1:%1/cam").arg(server.port());
        THttpStream stream(QUrl(url), 5000, 5000, [] { return false; });
        EXPECT_EQ(stream.Open(), c.opens) << c.credentials << " " << stream.ErrorText().toStdString();
        EXPECT_EQ(stream.Status(), c.status) << c.credentials;
        if (c.opens) {
            EXPECT_EQ(stream.ContentType(), QStringLiteral("image/jpeg"));
            EXPECT_EQ(ReadAll(stream), QByteArray(DigestServer::Body));
            EXPECT_EQ(stream.failure(), THttpStream::Failure::None);
        } else {
            EXPECT_EQ(stream.failure(), THttpStream::Failure::HttpStatus) << c.credentials;
        }
    }
    EXPECT_GE(server.challenges(), 3); // each case met the lower-case challenge at least once
}
