// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <curl/curl.h>

#include <functional>

// The body of one HTTP(S) answer read through libcurl, pulled block by block by its reader (the camera
// reader feeds it to FFmpeg). libcurl answers Basic and Digest credentials whatever the server's spelling of
// the algorithm, follows redirects and keeps its own connect and stall limits; every wait here is a poll of
// at most PollMs, after which `abort` is asked, so a stop request ends any call within about that long.
// One thread uses an object; nothing is shared.
class THttpStream
{
public:
    enum class Failure
    {
        None,
        Stopped,    // abort returned true
        TimedOut,   // the connect or stall limit passed
        Refused,    // the connection was refused or the host is unknown
        HttpStatus, // the server answered an error status (Status())
        Broken,     // the connection broke or ended before an answer
        Other,      // libcurl's own text in ErrorText()
    };
    static constexpr int PollMs = 50;

    // url with its credentials (user name and password in the URL); abort is asked between polls.
    THttpStream(const QUrl& url, int connectTimeoutMs, int stallTimeoutMs, std::function<bool()> abort);
    ~THttpStream();
    THttpStream(const THttpStream&) = delete;
    THttpStream& operator=(const THttpStream&) = delete;

    // Waits for the answer: true once its status is a success and its first bytes (or its end) arrived;
    // false with failure() set otherwise.
    bool Open();
    // Up to size bytes of the body; 0 at its end or on a failure (then failure() says which).
    int Read(char* out, int size);

    Failure failure() const { return failure_; }
    long Status() const { return status_; }
    QString ContentType() const { return contentType_; }
    QString ErrorText() const { return errorText_; }

private:
    static size_t Write(char* data, size_t size, size_t count, void* self);
    bool Step();
    void Finish(CURLcode result);

    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    std::function<bool()> abort_;
    QByteArray body_;
    qsizetype taken_ = 0;
    bool done_ = false;
    Failure failure_ = Failure::None;
    long status_ = 0;
    QString contentType_;
    QString errorText_;
    char curlError_[CURL_ERROR_SIZE] = {};
};
