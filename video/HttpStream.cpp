// SPDX-License-Identifier: GPL-3.0-or-later
#include "video/HttpStream.h"

#include <cstring>
#include <mutex>

THttpStream::THttpStream(const QUrl& url, int connectTimeoutMs, int stallTimeoutMs,
                         std::function<bool()> abort)
    : abort_(std::move(abort))
{
    // curl_global_init must come before other libcurl use and is not itself thread-safe; call_once
    // runs it once per process however many threads make streams.
    static std::once_flag curlInit;
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    // A failed setup leaves the stream done with Failure::Other and an empty body, so Open returns
    // false without polling.
    if (!multi_ || !easy_) {
        failure_ = Failure::Other;
        errorText_ = QStringLiteral("cannot start the HTTP client");
        done_ = true;
        return;
    }
    // The URL handed to libcurl carries no user info; the credentials go through CURLOPT_USERNAME
    // and CURLOPT_PASSWORD below, decoded from their percent-encoding.
    const QByteArray address = url.adjusted(QUrl::RemoveUserInfo).toString(QUrl::FullyEncoded).toUtf8();
    curl_easy_setopt(easy_, CURLOPT_URL, address.constData()); // libcurl keeps its own copy
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 5L);
    if (!url.userName().isEmpty()) {
        const QByteArray user = url.userName(QUrl::FullyDecoded).toUtf8();
        const QByteArray password = url.password(QUrl::FullyDecoded).toUtf8();
        // libcurl copies string options, so these QByteArrays may end with this block.
        curl_easy_setopt(easy_, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(easy_, CURLOPT_PASSWORD, password.constData());
        // The first request goes without credentials; the server's challenge picks Basic or Digest.
        curl_easy_setopt(easy_, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }
    // Cameras serve HTTPS with certificates of their own making; the camera's address is what the operator
    // trusts, as it was before the cameras were read through libcurl.
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, "QELPanel");
    // Keeps libcurl from using signals for its time-outs, which a multi-threaded program cannot
    // rely on.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // A status of 400 or above ends the transfer with CURLE_HTTP_RETURNED_ERROR, which Finish maps
    // to HttpStatus.
    curl_easy_setopt(easy_, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, long(connectTimeoutMs));
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Under 1 byte per second for the stall limit, rounded down to whole seconds and at least one,
    // ends the transfer as timed out: 2500 ms gives 2 s, 500 ms gives 1 s.
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, long(std::max(1, stallTimeoutMs / 1000)));
    // curlError_ lives as long as the handle, as libcurl requires of the error buffer.
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, curlError_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &THttpStream::Write);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_multi_add_handle(multi_, easy_);
}

THttpStream::~THttpStream()
{
    if (multi_ && easy_)
        curl_multi_remove_handle(multi_, easy_);
    if (easy_)
        curl_easy_cleanup(easy_);
    if (multi_)
        curl_multi_cleanup(multi_);
}

size_t THttpStream::Write(char* data, size_t size, size_t count, void* opaque)
{
    auto* self = static_cast<THttpStream*>(opaque);
    long status = 0;
    // The status is read for each block because the bodies of redirects also come through this
    // callback.
    curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &status);
    // Only a success's body is the stream (libcurl already leaves out the body of an answered challenge).
    if (status >= 200 && status < 300)
        self->body_.append(data, qsizetype(size * count));
    // The full count is returned even for dropped bytes; a smaller one would make libcurl abort
    // the transfer as a write error.
    return size * count;
}

bool THttpStream::Step()
{
    if (abort_ && abort_()) {
        failure_ = Failure::Stopped;
        done_ = true;
        return false;
    }
    int running = 0;
    // curl_multi_perform does only what is ready and does not wait; completion is learnt from the
    // messages below, not from running.
    const CURLMcode code = curl_multi_perform(multi_, &running);
    if (code != CURLM_OK) {
        failure_ = Failure::Other;
        errorText_ = QString::fromLocal8Bit(curl_multi_strerror(code));
        done_ = true;
        return false;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg == CURLMSG_DONE)
            Finish(message->data.result);
    }
    // Waits up to PollMs for socket activity only while the transfer runs and nothing is buffered
    // for the reader; with bytes waiting, Step returns at once.
    if (!done_ && taken_ == body_.size())
        curl_multi_poll(multi_, nullptr, 0, PollMs, nullptr);
    return true;
}

void THttpStream::Finish(CURLcode result)
{
    done_ = true;
    // The status is kept on failure too, so Status() can give 401 or 404 with HttpStatus.
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
    switch (result) {
    case CURLE_OK:
        failure_ = Failure::None;
        break;
    case CURLE_HTTP_RETURNED_ERROR:
        failure_ = Failure::HttpStatus;
        break;
    case CURLE_COULDNT_CONNECT:
        failure_ = Failure::Refused;
        break;
    case CURLE_OPERATION_TIMEDOUT:
        failure_ = Failure::TimedOut;
        break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
        failure_ = Failure::Broken;
        break;
    default:
        failure_ = Failure::Other;
        // libcurl's detailed message is preferred; when the error buffer is empty, its generic
        // text for the code is used.
        errorText_ = QString::fromLocal8Bit(curlError_[0] ? curlError_ : curl_easy_strerror(result));
        break;
    }
}

bool THttpStream::Open()
{
    // Steps until the first body bytes arrive or the transfer ends; headers alone do not end the
    // wait.
    while (!done_ && taken_ == body_.size()) {
        if (!Step())
            return false;
    }
    // A failure with bytes still unread still counts as opened, so the reader gets what arrived
    // before it.
    if (failure_ != Failure::None && taken_ == body_.size())
        return false;
    // Finish sets status_ only at the end; while the transfer runs it is read here.
    if (status_ == 0)
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
    const char* type = nullptr;
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
        contentType_ = QString::fromLatin1(type);
    return true;
}

int THttpStream::Read(char* out, int size)
{
    // A fully taken buffer is emptied before stepping again, so body_ holds only unread bytes and
    // does not grow over a long stream; once done_, 0 marks the end and failure() tells whether it
    // was clean.
    while (taken_ == body_.size()) {
        body_.resize(0);
        taken_ = 0;
        if (done_ || !Step())
            return 0;
    }
    // Gives what is buffered up to size: asked for 4096 with 1000 unread bytes, it copies 1000.
    const int n = int(std::min<qsizetype>(size, body_.size() - taken_));
    std::memcpy(out, body_.constData() + taken_, size_t(n));
    taken_ += n;
    return n;
}
