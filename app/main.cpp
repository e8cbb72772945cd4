#include "app/CloseWhileModal.h"
#include "app/CommandLine.h"
#include "app/EmailForm.h"
#include "app/LocalisationClient.h"
#include "app/LocalisationModule.h"
#include "app/MainWindow.h"
#include "app/QtWavePlayer.h"
#include "app/SettingsForm.h"
#include "app/UnixSignals.h"
#include "base/LagProbe.h"
#include "base/WorkerThreads.h"
#include "sip/LinphoneControl.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>

#include <csignal>

int main(int argc, char** argv)
{
    // Writes to a station or to linphonec whose other end has gone must fail, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    AnswerConsoleOptions(argc, argv);
    if (const int rc = RunConsoleExport(argc, argv); rc >= 0)
        return rc;
    if (const int rc = RunEvidenceExport(argc, argv); rc >= 0)
        return rc;
    QApplication app(argc, argv);
    SetProgramIdentity();
    QApplication::setQuitOnLastWindowClosed(false);

    QCommandLineParser parser;
    DescribeCommandLine(parser);
    parser.process(app);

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

    // How late the GUI thread's event loop runs, for tests that check the window never freezes.
    auto lagProbe = TLagProbe::FromEnvironment();

    form2->show();
    const int rc = app.exec();
    if (lagProbe)
        lagProbe->Finish();
    app.removeNativeEventFilter(&closeWhileModal);
    // The window has gone from the screen; the writers are given their time to finish, then it is deleted.
    form2->FinishClose();
    delete form2;
    // linphonec is given its un-REGISTER and "quit"; what still runs is told to stop and joined, and a
    // worker that does not end in time is logged and left, so the exit never hangs.
    JoinWorkers(TLinphoneControl::kStopGroup, TLinphoneControl::kStopBoundMs);
    StopAndJoinAllWorkers();
    SetWavePlayer(nullptr);
    return rc;
}
