// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "tests/common/TestSupport.h"
#include "video/MjpegClient.h"

#include <QImage>
#include <QObject>
#include <QStringList>
#include <QThread>

#include <memory>

namespace videotest {

// A stand-in for the door panel: the context object on the test's (GUI) thread, a video client wired to
// it, and what the client's callbacks brought.
struct Panel
{
    std::unique_ptr<QObject> context = std::make_unique<QObject>();
    std::shared_ptr<TMJPEG> video;
    QStringList logs;
    QStringList states;
    QList<QImage> images;
    bool offThread = false; // a callback ran on another thread

    explicit Panel(quint16 port, const QString& password = {}, const QString& host = "127.0.0.1")
    {
        video = TMJPEG::Create(context.get());
        video->DestinationAdr = host;
        video->VideoPort = QString::number(port);
        video->Password = password;
        auto onGui = [this, gui = context->thread()] { offThread |= QThread::currentThread() != gui; };
        video->LogEvent = [this, onGui](const QString& line) {
            onGui();
            logs << line;
        };
        video->StateChanged = [this, onGui](const QString& s) {
            onGui();
            states << s;
        };
        video->PictureReady = [this, onGui](const QImage& image) {
            onGui();
            images << image;
        };
    }
    ~Panel()
    {
        // Every test lets the worker end before the stand-in goes away.
        video->KonecMJPEG = true;
        testsupport::WaitFor([this] { return video->Finished(); }, 10000);
    }
    // The worker has ended and its final "0" has arrived.
    bool ended(int timeoutMs = 10000)
    {
        return testsupport::WaitFor([this] { return video->Finished() && states.endsWith("0"); }, timeoutMs);
    }
};

} // namespace videotest
