// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/CloseWhileModal.h"
#include "app/CommandLine.h"
#include "app/EmailForm.h"
#include "app/LocalisationClient.h"
#include "app/LocalisationModule.h"
#include "app/MainWindow.h"
#include "app/QtWavePlayer.h"
#include "app/SettingsForm.h"
#include "app/UnixSignals.h"
#include "base/DataFolders.h"
#include "base/EventLog.h"
#include "base/InstanceLock.h"
#include "base/LagProbe.h"
#include "base/WorkerThreads.h"
#include "history/HistoryStore.h"
#include "sip/LinphoneControl.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QSystemTrayIcon>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// While the window system is opened: its messages are held back, and its fatal one (no display could be
// opened) becomes one line and the exit status 1 instead of an abort.
QtMessageHandler windowSystemHandler = nullptr;
struct HeldMessage
{
    QtMsgType type;
    QByteArray category;
    QString text;
};
QList<HeldMessage>* heldMessages = nullptr;

void OpeningWindowSystem(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg) {
        const QByteArray display = qgetenv("DISPLAY");
        const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
        std::fprintf(stderr,
                     "qelpanel: no display: the window system cannot be opened (DISPLAY=%s, "
                     "WAYLAND_DISPLAY=%s)\n",
                     display.isEmpty() ? "unset" : display.constData(),
                     wayland.isEmpty() ? "unset" : wayland.constData());
        std::fflush(stderr);
        std::_Exit(1);
    }
    heldMessages->append({type, QByteArray(context.category), message});
}

// How long a second start waits for the running program's answer.
constexpr int kShowRequestBoundMs = 5000;

} // namespace

int main(int argc, char** argv)
{
    // Writes to a station or to linphonec whose other end has gone must fail, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    AnswerConsoleOptions(argc, argv);
    if (const int rc = RunConsoleExport(argc, argv); rc >= 0)
        return rc;
    if (const int rc = RunEvidenceExport(argc, argv); rc >= 0)
        return rc;
    if (const int rc = CheckCommandLine(argc, argv); rc >= 0)
        return rc;
    QList<HeldMessage> held;
    heldMessages = &held;
    windowSystemHandler = qInstallMessageHandler(OpeningWindowSystem);
    QApplication app(argc, argv);
    qInstallMessageHandler(windowSystemHandler);
    for (const HeldMessage& message : held)
        qt_message_output(message.type, QMessageLogContext(nullptr, 0, nullptr, message.category.constData()),
                          message.text);
    heldMessages = nullptr;
    SetProgramIdentity();
    QApplication::setQuitOnLastWindowClosed(false);

    QCommandLineParser parser;
    DescribeCommandLine(parser);
    parser.process(app);

    // One program per data folder: a later start asks the running one to show its window and ends,
    // touching nothing else (no settings, log, history or engine).
    const QString dataFolder = ProgramDataFolder();
    auto instance = std::make_unique<TInstanceLock>(dataFolder);
    QString lockError;
    const bool locked = instance->TryTake(&lockError);
    if (!locked && instance->HeldElsewhere()) {
        QString why;
        if (!TInstanceLock::AskHolderToShow(dataFolder, kShowRequestBoundMs, &why)) {
            std::fprintf(stderr, "qelpanel: the program running on %s did not answer (%s)\n",
                         qPrintable(dataFolder), qPrintable(why));
            return 1;
        }
        std::fprintf(stderr, "qelpanel: already running on %s; its window was brought to the front\n",
                     qPrintable(dataFolder));
        return 0;
    }
    // The folder's files are its owner's only; a looser mode left from before is tightened (and logged
    // once the log is open).
    const QStringList tightened = TightenDataFolder(dataFolder);
    CreatePrivateFile(TSqliteHistory::DefaultPath());

    auto wavePlayer = std::make_shared<QtWavePlayer>();
    SetWavePlayer(wavePlayer);

    // The window is not deleted on close: a close can arrive while a modal box runs its own event loop
    // inside one of the window's handlers. Quitting ends every running event loop, so those handlers
    // return first, and the window goes once nothing of it is on the stack.
    auto* form2 = new TForm2;
    QObject::connect(form2, &TForm2::closed, &app, [] { QCoreApplication::exit(0); });

    // Then the settings dialog (it loads the settings), the send-log dialog and the data module with the
    // language engine and the lexicon.
    auto* settingsForm = new TSettingsForm(form2);
    auto* email = new TEmail(form2);
    auto* dataModule1 = new TDataModule1([form2](const QString& line) { form2->onLog(line); }, &app);
    form2->SettingsForm = settingsForm;
    settingsForm->Email = email;
    email->Log = [form2](const QString& line) { form2->onLog(line); };
    settingsForm->Log = [form2](const QString& line) { form2->onLog(line); };
    form2->LangManClient1->SetEngine(dataModule1->LangManEngine1);
    settingsForm->SetLanguageEngine(dataModule1->LangManEngine1);
    QObject::connect(form2, &TForm2::closeRequested, email, &TEmail::CancelAndClose);
    QObject::connect(form2, &TForm2::closeRequested, settingsForm, &QDialog::reject);

    UnixSignals signals;
    QObject::connect(&signals, &UnixSignals::terminationRequested, form2, &TForm2::CloseImageClick);

    CloseWhileModal closeWhileModal(form2);
    app.installNativeEventFilter(&closeWhileModal);

    if (!tightened.isEmpty())
        form2->onLog(QStringLiteral("Private files: group and others lost their rights to ") +
                     tightened.join(QStringLiteral(", ")));
    // A lock that cannot be made (a folder this user may not write) does not keep the program from its work.
    QString listenError;
    if (!locked)
        form2->onLog(
            QStringLiteral("WARNING %1: a second start on this data folder is not kept out").arg(lockError));
    else if (!instance->Listen(&listenError))
        form2->onLog(QStringLiteral("WARNING a second start cannot reach this program: ") + listenError);
    QObject::connect(instance.get(), &TInstanceLock::showRequested, form2, [form2] {
        form2->onLog(QStringLiteral("Another start on this data folder: the window is brought to the front"));
        form2->ShowInFront();
    });

    // How late the GUI thread's event loop runs, for tests that check the window never freezes.
    auto lagProbe = TLagProbe::FromEnvironment();

    if (!parser.isSet(QStringLiteral("hidden")))
        form2->show();
    else if (QSystemTrayIcon::isSystemTrayAvailable())
        form2->StartInTray();
    else {
        form2->onLog(QStringLiteral("--hidden: no system tray available, the window is shown"));
        form2->show();
    }
    const int rc = app.exec();
    if (lagProbe)
        lagProbe->Finish();
    app.removeNativeEventFilter(&closeWhileModal);
    // An event loop ended by the session rather than a close request: the close's steps are taken now.
    if (!form2->CloseRequested())
        form2->close();
    // The window has gone from the screen; the writers are given their time to finish, then it is deleted.
    form2->FinishClose();
    delete form2;
    // linphonec is given its un-REGISTER and "quit"; what still runs is told to stop and joined, and a
    // worker that does not end in time is logged and left, so the exit never hangs.
    JoinWorkers(TLinphoneControl::kStopGroup, TLinphoneControl::kStopBoundMs);
    StopAndJoinAllWorkers();
    SetWavePlayer(nullptr);
    // The lock goes last: a new start finds the folder free only when everything here has ended.
    instance.reset();
    return rc;
}
