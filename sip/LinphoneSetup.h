#pragma once

#include "sip/LinphoneThread.h"

#include <QString>

// How linphonec is started here: a private home inside the program data folder (its own HOME, its own
// configuration file, the database folder made beforehand, owner-only access), UDP 5060 for SIP, no TCP or
// TLS SIP ports, and registration that does not wait for the network monitor (which flips to "down" on a
// machine with loopback only).

// <dataFolder>/linphone
QString LinphoneHomeFolder(const QString& dataFolder);
// <home>/linphonerc
QString LinphoneConfigFile(const QString& dataFolder);
// <dataFolder>/linphonec-factory.rc: optional fixed settings of the site (sound devices, codecs, addresses),
// given to linphonec with -b when it exists. The settings written here for SIP take precedence.
QString LinphoneFactoryFile(const QString& dataFolder);

// linphonec beside the running program first, then on PATH; empty when neither exists.
QString FindLinphonecProgram();

// Creates the home (mode 0700) with .local/share/linphone and writes a fresh configuration file, so no
// account of an earlier run registers by itself. False when the folder or the file cannot be made, with
// *error saying why; an earlier file is then left as it was.
bool PrepareLinphoneHome(const QString& dataFolder, QString* error = nullptr);

// Program, arguments and environment for the bridge.
TLinphoneThread::StartInfo LinphoneStartInfo(const QString& dataFolder, const QString& program);

// Pids of running linphonec processes that use this data folder's configuration (left over from an earlier
// run of the program); linphonec processes of anybody else are not touched.
QList<qint64> FindLeftoverLinphonec(const QString& dataFolder);
// SIGKILL to each of them; the number of kills that succeeded.
int TerminateLeftoverLinphonec(const QString& dataFolder);
