// SPDX-License-Identifier: GPL-3.0-or-later
// Starts a bridge to the program given on the command line, prints the child's pid and runs until killed.
#include "sip/LinphoneThread.h"

#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    TLinphoneThread::StartInfo info;
    info.Program = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i)
        info.Arguments << QString::fromLocal8Bit(argv[i]);
    info.Environment = QProcessEnvironment::systemEnvironment().toStringList();
    auto bridge = TLinphoneThread::Create(info);
    bridge->Start();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (bridge->ChildPid() > 0) {
            std::printf("%d\n", int(bridge->ChildPid()));
            std::fflush(stdout);
            poll.stop();
        }
    });
    poll.start(10);
    return app.exec();
}
