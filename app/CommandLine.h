#pragma once

class QCommandLineParser;

// The program's name, version (from the build, QEL_VERSION) and command line.
void SetProgramIdentity();
void DescribeCommandLine(QCommandLineParser& parser);

// Answers --help and --version on the console and exits with 0 before any window system is opened, so
// both work without a display. Returns when neither is asked for.
void AnswerConsoleOptions(int argc, char** argv);
