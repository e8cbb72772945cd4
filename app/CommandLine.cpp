#include "app/CommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstring>

void SetProgramIdentity()
{
    QCoreApplication::setApplicationName(QStringLiteral("QELPanel"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QEL_VERSION));
}

void DescribeCommandLine(QCommandLineParser& parser)
{
    parser.setApplicationDescription(QStringLiteral(
        "Operator console for IP door stations.\n\n"
        "Environment:\n"
        "  QELPANEL_DATA_DIR       folder of the settings file QELPanel.ini and the log QELPanel.log\n"
        "                          (default: $XDG_DATA_HOME/QELPanel, i.e. ~/.local/share/QELPanel)\n"
        "  QELPANEL_DOCUMENTS_DIR  folder under which QELPanel/Record and QELPanel/Snapshot are made\n"
        "                          (default: the XDG documents folder, e.g. ~/Documents)\n"
        "  XDG_DATA_HOME, XDG_CONFIG_HOME, HOME\n"
        "                          locate the default folders above\n"
        "  PATH                    where linphonec is looked for when none is beside the program\n"
        "  DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM\n"
        "                          the window system the program opens its window on\n\n"
        "SIGTERM and SIGINT close the program as its close button does."));
    parser.addHelpOption();
    parser.addVersionOption();
}

void AnswerConsoleOptions(int argc, char** argv)
{
    static const char* const consoleOptions[] = {"-h", "--help", "--help-all", "-v", "--version"};
    bool asked = false;
    for (int i = 1; i < argc && !asked; ++i)
        for (const char* option : consoleOptions)
            asked = asked || std::strcmp(argv[i], option) == 0;
    if (!asked)
        return;
    // A console-only application: no window system is needed to print the answer.
    QCoreApplication console(argc, argv);
    SetProgramIdentity();
    QCommandLineParser parser;
    DescribeCommandLine(parser);
    // Other options (and errors in them) are left to the window application's own parsing.
    parser.parse(QCoreApplication::arguments());
    if (parser.isSet(QStringLiteral("help-all")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
}
