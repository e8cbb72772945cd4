// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/CommandLine.h"

#include "base/Settings.h"
#include "history/EvidenceExport.h"
#include "history/HistoryCsv.h"
#include "history/HistoryStore.h"
#include "history/PgHistory.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>
#include <cstring>

// Sets the name and version that the parser's --version and help text show. Every parser below is
// described after this call.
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
    // Also gives --help-all. AnswerConsoleOptions answers these three before any window system is
    // opened.
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(
        {QStringLiteral("export-history"),
         QStringLiteral("Write the visitor history (QELPanelHistory.sqlite in the data folder, or "
                        "the shared history when HistoryDatabase is set) to <file> as CSV, oldest "
                        "first, and exit. Needs no display and works while the program runs. Exit "
                        "status: 0 written, 1 failed, 2 wrong options, 3 the shared history could not "
                        "be read and this workstation's copy was written instead."),
         QStringLiteral("file")});
    parser.addOption({QStringLiteral("hidden"),
                      QStringLiteral("Start in the system tray, without showing the window (where there is "
                                     "no tray, the window is shown).")});
    parser.addOption(
        {QStringLiteral("export-evidence"),
         QStringLiteral("Copy the recordings and snapshots of the history's events into the new or empty "
                        "folder <dir> (made 0700), with the events as history.csv and SHA256SUMS (check "
                        "with: cd <dir> && sha256sum -c SHA256SUMS) listing every file whose content is "
                        "the one written when it was recorded, then exit. Needs no display and works "
                        "while the program runs. A file changed since it was recorded is copied, named "
                        "on stderr and listed in CHANGED.txt instead; a file that is gone is named on "
                        "stderr and listed in MISSING.txt (files deleted by retention are listed there "
                        "too, not counted as a fault). Files recorded before hashes were kept are "
                        "hashed now, listed in SHA256SUMS and in UNVERIFIED.txt. Exit status: 0 every "
                        "file as recorded (or unverified), 1 failed, 2 wrong options or <dir> not "
                        "empty, 4 a file changed or missing."),
         QStringLiteral("dir")});
    parser.addOption({QStringLiteral("since"),
                      QStringLiteral("With --export-history or --export-evidence: only events from this "
                                     "day on (YYYY-MM-DD)."),
                      QStringLiteral("date")});
    parser.addOption({QStringLiteral("until"),
                      QStringLiteral("With --export-history or --export-evidence: only events up to this "
                                     "day (YYYY-MM-DD)."),
                      QStringLiteral("date")});
    parser.addOption({QStringLiteral("station"),
                      QStringLiteral("With --export-evidence: only events of the station of this name."),
                      QStringLiteral("name")});
}

// Only exact words are recognised as a request for help or version. "--help=x" or a bundle such as
// "-hv" is not caught here and is left to the window application.
void AnswerConsoleOptions(int argc, char** argv)
{
    static const char* const consoleOptions[] = {"-h", "--help", "--help-all", "-v", "--version"};
    bool asked = false;
    // The outer loop stops at the first match. `asked ||` skips the remaining strcmp calls for
    // that argument.
    for (int i = 1; i < argc && !asked; ++i)
        for (const char* option : consoleOptions)
            asked = asked || std::strcmp(argv[i], option) == 0;
    if (!asked)
        return;
    // A console-only application: no window system is needed to print the answer.
    QCoreApplication console(argc, argv);
    // The identity must be set before parsing, so that --version prints the right name and
    // version.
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

// Parses on its own console application and returns -1 or 2. The caller decides whether to exit.
int CheckCommandLine(int argc, char** argv)
{
    QCoreApplication console(argc, argv);
    SetProgramIdentity();
    QCommandLineParser parser;
    DescribeCommandLine(parser);
    // The options QGuiApplication and QApplication take for themselves, one dash and a word.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Each option listed here takes a value, so "-style Fusion" consumes "Fusion", and the value
    // is never reported as an unexpected argument.
    static const char* const windowSystemValued[] = {"platform",      "platformpluginpath",
                                                     "platformtheme", "plugin",
                                                     "qmljsdebugger", "qwindowgeometry",
                                                     "qwindowicon",   "qwindowtitle",
                                                     "session",       "display",
                                                     "geometry",      "title",
                                                     "name",          "visual",
                                                     "ncols",         "cmap",
                                                     "style",         "stylesheet",
                                                     "widgetcount"};
    // These options take no value.
    static const char* const windowSystemFlags[] = {"reverse", "nograb", "dograb", "sync"};
    for (const char* name : windowSystemValued) {
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        // Qt's options are accepted but stay out of the usage text that is printed on an error.
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char* name : windowSystemFlags) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    QString error;
    // An unknown option is reported in Qt's own wording. A bare word is reported next. Example:
    // "qelpanel foo" gives "Unexpected argument 'foo'." and exit status 2.
    if (!parser.parse(QCoreApplication::arguments()))
        error = parser.errorText();
    else if (!parser.positionalArguments().isEmpty())
        error = QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().constFirst());
    if (error.isEmpty())
        return -1;
    // The usage follows the error after one blank line.
    std::fprintf(stderr, "qelpanel: %s\n\n%s", qPrintable(error), qPrintable(parser.helpText()));
    return 2;
}

namespace {

// Whether the option is on the command line, as "--name" or "--name=value": decided before any
// application object exists, so the console commands need no display.
bool OptionGiven(int argc, char** argv, const char* option)
{
    const std::size_t length = std::strlen(option);
    // Matches a prefix only when the option ends there or is followed by '='. "--export-history-x"
    // does not match, because the character after the prefix is '-'.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], option, length) == 0 && (argv[i][length] == '\0' || argv[i][length] == '='))
            return true;
    return false;
}

// Reads the console command's options; a wrong command line is said on stderr.
bool ParseOnConsole(QCommandLineParser& parser)
{
    SetProgramIdentity();
    DescribeCommandLine(parser);
    // ParseOnConsole sets the program identity itself, so the export functions do not call
    // SetProgramIdentity.
    if (parser.parse(QCoreApplication::arguments()))
        return true;
    std::fprintf(stderr, "qelpanel: %s\n", qPrintable(parser.errorText()));
    return false;
}

} // namespace

int RunConsoleExport(int argc, char** argv)
{
    // The console application is created only when the option is present. Otherwise -1 sends the
    // caller on to its other paths.
    if (!OptionGiven(argc, argv, "--export-history"))
        return -1;
    QCoreApplication console(argc, argv);
    QCommandLineParser parser;
    if (!ParseOnConsole(parser))
        return 2;
    const QString file = parser.value(QStringLiteral("export-history"));
    QDate since, until;
    // "--export-history=" parses, but it yields an empty value and therefore exit status 2.
    if (file.isEmpty()) {
        std::fprintf(stderr, "qelpanel: --export-history needs a file name\n");
        return 2;
    }
    if (!history::ParseCsvDate(parser.value(QStringLiteral("since")), &since) ||
        !history::ParseCsvDate(parser.value(QStringLiteral("until")), &until)) {
        std::fprintf(stderr, "qelpanel: --since and --until take a date as YYYY-MM-DD\n");
        return 2;
    }
    QString error;
    int rows = 0;
    // With a shared history the export is every workstation's, read from the server. When the server
    // cannot be read, this workstation's copy (its own events and those of the others read so far) is
    // written instead, said on stderr, and the exit status is 3.
    const QString url = ReadHistoryDatabaseSetting(SettingsFilePath());
    bool fellBack = false;
    if (!url.isEmpty()) {
        // Only the masked form is ever printed. The raw url appears in no message.
        const QString masked = history::MaskedHistoryUrl(url);
        SharedHistoryAddress address;
        QString reason;
        // Any failure in parsing, opening or reading leaves its text in reason and falls through
        // to the warning and the local copy.
        if (history::ParseSharedHistoryUrl(url, &address, &reason)) {
            if (auto server = TPgHistory::Open(address, &reason)) {
                HistoryFilter filter;
                filter.since = since;
                filter.until = until;
                // Cleared so that only the query decides the isEmpty test below.
                reason.clear();
                const QList<HistoryEvent> events = server->OldestFirst(filter, &reason);
                if (reason.isEmpty()) {
                    // A failed write stops with 1 and does not fall back: the server was read, but
                    // the file could not be written.
                    if (!history::WriteHistoryCsv(events, file, &error)) {
                        std::fprintf(stderr, "qelpanel: %s\n", qPrintable(error));
                        return 1;
                    }
                    std::fprintf(stdout, "%d events written to %s from the shared history %s\n",
                                 int(events.size()), qPrintable(file), qPrintable(masked));
                    return 0;
                }
            }
        }
        std::fprintf(stderr,
                     "qelpanel: WARNING the shared history %s cannot be read (%s); this workstation's "
                     "copy is written instead\n",
                     qPrintable(masked), qPrintable(reason.simplified()));
        fellBack = true;
    }
    if (!history::ExportHistoryCsv(TSqliteHistory::DefaultPath(), file, since, until, &error, &rows)) {
        std::fprintf(stderr, "qelpanel: %s\n", qPrintable(error));
        return 1;
    }
    // The trailing words are added only when the local copy replaced the shared one.
    std::fprintf(stdout, "%d events written to %s%s\n", rows, qPrintable(file),
                 fellBack ? " from this workstation's copy" : "");
    // Status 3 is given even though the file was written, so a script can tell the fallback from a
    // full export.
    return fellBack ? 3 : 0;
}

int RunEvidenceExport(int argc, char** argv)
{
    if (!OptionGiven(argc, argv, "--export-evidence"))
        return -1;
    QCoreApplication console(argc, argv);
    QCommandLineParser parser;
    if (!ParseOnConsole(parser))
        return 2;
    const QString folder = parser.value(QStringLiteral("export-evidence"));
    if (folder.isEmpty()) {
        std::fprintf(stderr, "qelpanel: --export-evidence needs a folder\n");
        return 2;
    }
    HistoryFilter filter;
    // The station filter exists only for the evidence export. The CSV export sets only the dates.
    filter.station = parser.value(QStringLiteral("station"));
    if (!history::ParseCsvDate(parser.value(QStringLiteral("since")), &filter.since) ||
        !history::ParseCsvDate(parser.value(QStringLiteral("until")), &filter.until)) {
        std::fprintf(stderr, "qelpanel: --since and --until take a date as YYYY-MM-DD\n");
        return 2;
    }
    // This workstation's history: its own events and, with a shared history, the others' read so far.
    // Reading takes no lock, so this works beside a running program.
    const QString database = TSqliteHistory::DefaultPath();
    QList<HistoryEvent> rows;
    // With no database file, rows stays empty, and the export still runs and writes a folder with
    // no events.
    if (QFileInfo::exists(database)) {
        QString error;
        auto store = TSqliteHistory::OpenForReading(database, &error);
        if (store)
            rows = store->OldestFirst(filter, &error);
        // An error from opening or from the query ends with 1. A null store that sets no error
        // leaves rows empty and the export goes on.
        if (!error.isEmpty()) {
            std::fprintf(stderr, "qelpanel: cannot read the history \"%s\": %s\n", qPrintable(database),
                         qPrintable(error));
            return 1;
        }
    }
    // Each line that Export reports, such as a changed or missing file, goes to stderr as it
    // comes.
    const evidence::Outcome outcome = evidence::Export(
        rows, folder, [](const QString& line) { std::fprintf(stderr, "qelpanel: %s\n", qPrintable(line)); });
    if (!outcome.error.isEmpty()) {
        std::fprintf(stderr, "qelpanel: %s\n", qPrintable(outcome.error));
        // The exit status is Export's own choice, for example 2 when the folder is not empty.
        return outcome.exitStatus;
    }
    int copied = 0;
    // Only results with a non-empty name are counted as copied files.
    for (const evidence::FileResult& f : outcome.files)
        copied += f.name.isEmpty() ? 0 : 1;
    std::fprintf(stdout, "%d events and %d files written to %s\n", int(rows.size()), copied,
                 qPrintable(folder));
    return outcome.exitStatus;
}
