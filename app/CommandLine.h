// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

class QCommandLineParser;

// The program's name, version (from the build, QEL_VERSION) and command line.
void SetProgramIdentity();
void DescribeCommandLine(QCommandLineParser& parser);

// Answers --help and --version on the console and exits with 0 before any window system is opened, so
// both work without a display. Returns when neither is asked for.
void AnswerConsoleOptions(int argc, char** argv);

// "--export-history FILE [--since YYYY-MM-DD] [--until YYYY-MM-DD]": writes the history as CSV without a
// display (also while another instance runs) and returns the exit status: 0 written, 1 failed, 2 wrong
// options, 3 the shared history (HistoryDatabase) could not be read and the local copy was written
// instead. Returns -1 when the option is not given.
int RunConsoleExport(int argc, char** argv);

// An option the program does not know, or an argument no option takes, is an error: said on stderr with
// the usage, and the exit status is 2. Returns -1 when the command line is right. The window system's own
// options (-platform, -display, -style ...) are let through to it.
int CheckCommandLine(int argc, char** argv);
// "--export-evidence DIR [--since YYYY-MM-DD] [--until YYYY-MM-DD] [--station NAME]": copies the files of
// the selected history rows into DIR with history.csv and SHA256SUMS (see history/EvidenceExport.h),
// without a display and without any lock (beside a running program). Returns the exit status: 0 every
// file as recorded, 1 failed, 2 wrong options or DIR not empty, 4 a file changed or missing; -1 when the
// option is not given.
int RunEvidenceExport(int argc, char** argv);
