// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/doorsim/DemoScript.h"
#include "tools/doorsim/Station.h"
#include "tools/doorsim/StationConfig.h"
#include "tools/doorsim/StationServer.h"

#include <QGuiApplication>
#include <QImageWriter>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

// The signal handler writes to end [1], and the event loop watches end [0].
int signalPipe[2] = {-1, -1};

// The handler only writes one byte, and write is async-signal-safe; the actual quit happens later
// in the event loop. A failed write is ignored.
void onTerminationSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &c, 1);
}

// SIGTERM and SIGINT end the event loop, so the station shuts down like any other exit.
void quitOnTerminationSignals()
{
    // If the pipe cannot be made, SIGTERM and SIGINT keep their default action and end the process
    // without the event loop's shutdown.
    if (::pipe(signalPipe) != 0)
        return;
    // qApp must already exist here; it owns the notifier for the rest of the run.
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] { QCoreApplication::quit(); });
    struct sigaction sa = {};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    // With SIGPIPE ignored, writing to a socket that a viewer has closed fails with an error
    // instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The station draws its pictures off screen; it never opens a window.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The platform variable above must be set before this constructor, which is where the platform
    // is chosen.
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName("qel-doorsim");

    const doorsim::ParseOutcome parsed = doorsim::parseCommandLine(QCoreApplication::arguments());
    // Exit codes: 0 after help, 2 for a bad command line, 1 for a failure at start-up.
    if (!parsed.helpText.isEmpty()) {
        std::fputs(qPrintable(parsed.helpText), stdout);
        return 0;
    }
    if (!parsed.config) {
        std::fprintf(stderr, "qel-doorsim: %s\n", qPrintable(parsed.error));
        return 2;
    }
    const doorsim::StationConfig& config = *parsed.config;
    // This is only a warning; the station still starts.
    if (config.hostname.size() > 38 || config.sipAccount.size() > 38)
        std::fprintf(stderr, "qel-doorsim: warning: settings values longer than 38 bytes read as empty\n");

    // Checked before anything listens, because every video picture is encoded as JPEG.
    if (!QImageWriter::supportedImageFormats().contains("jpeg")) {
        std::fprintf(stderr, "qel-doorsim: this Qt has no JPEG image writer (imageformats/libqjpeg)\n");
        return 1;
    }

    doorsim::Station station(config);
    doorsim::StationServer server(config, station);
    QString error;
    if (!server.listen(&error)) {
        std::fprintf(stderr, "qel-doorsim: cannot listen on %s:%u: %s\n",
                     qPrintable(config.address.toString()), unsigned(config.port), qPrintable(error));
        return 1;
    }
    std::unique_ptr<doorsim::DemoScript> demo;
    if (config.demo)
        demo = std::make_unique<doorsim::DemoScript>(station, config.demoSlot);
    quitOnTerminationSignals();
    // Not every station has a phone; when one exists, its ready line is printed only after it
    // reports ready.
    if (doorsim::SipPhone* phone = station.phone()) {
        const QString sipHost = config.sipAddress.protocol() == QAbstractSocket::IPv6Protocol
                                    ? "[" + config.sipAddress.toString() + "]"
                                    : config.sipAddress.toString();
        // config refers into parsed, which lives until main returns, so the lambda's reference
        // stays valid.
        QObject::connect(phone, &doorsim::SipPhone::ready, [sipHost, &config] {
            std::printf("qel-doorsim sip ready on %s:%u\n", qPrintable(sipHost), unsigned(config.sipPort));
            std::fflush(stdout);
        });
    }

    // IPv6 addresses are bracketed so that the printed host:port stays readable, e.g. [::1]:8080.
    const QString host = config.address.protocol() == QAbstractSocket::IPv6Protocol
                             ? "[" + config.address.toString() + "]"
                             : config.address.toString();
    // Prints the port the server reports after listen, not the configured number.
    std::printf("qel-doorsim listening on %s:%u\n", qPrintable(host), unsigned(server.port()));
    // Flushed so that a process reading stdout through a pipe sees the line at once.
    std::fflush(stdout);
    return app.exec();
}
