// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "sip/LinphoneThread.h"

#include <QString>

// How linphonec is started here: a private home inside the program data folder (its own HOME, its own
// configuration file, the database folder made beforehand, owner-only access), UDP 5060 for SIP (or the
// configured address and port), no TCP or
// TLS SIP ports, and registration that does not wait for the network monitor (which flips to "down" on a
// machine with loopback only).

// <dataFolder>/linphone
QString LinphoneHomeFolder(const QString& dataFolder);
// <home>/linphonerc
QString LinphoneConfigFile(const QString& dataFolder);
// <dataFolder>/linphonec-factory.rc: optional fixed settings of the site (sound devices, codecs, addresses),
// given to linphonec with -b when it exists. linphonec 5.1 lets its values win over those written here
// (measured: a factory bind_address replaces SipLocalAddress's), so a site that sets SipLocalAddress leaves
// bind_address and contact out of it.
QString LinphoneFactoryFile(const QString& dataFolder);

// linphonec beside the running program first, then on PATH; empty when neither exists.
QString FindLinphonecProgram();

// Where linphonec listens for SIP (settings SipLocalAddress, SipLocalPort): an empty address binds every
// address as before. With an address, linphonec binds its SIP socket to it alone and gives it as its
// contact, so that several workstations (also several on one machine) register one account at a SIP
// server; their RTP ports are then taken at random from a range, so that they do not collide either.
struct LinphoneListen
{
    QString Address;
    int Port = 5060;
};

// The configuration file's text for this listening place.
QByteArray LinphoneConfigText(const LinphoneListen& listen);

// Creates the home (mode 0700) with .local/share/linphone and writes a fresh configuration file, so no
// account of an earlier run registers by itself. False when the folder or the file cannot be made, with
// *error saying why; an earlier file is then left as it was.
bool PrepareLinphoneHome(const QString& dataFolder, const LinphoneListen& listen = {},
                         QString* error = nullptr);

// Program, arguments and environment for the bridge.
TLinphoneThread::StartInfo LinphoneStartInfo(const QString& dataFolder, const QString& program);

// Pids of running linphonec processes that use this data folder's configuration (left over from an earlier
// run of the program); linphonec processes of anybody else are not touched.
QList<qint64> FindLeftoverLinphonec(const QString& dataFolder);
// SIGKILL to each of them; the number of kills that succeeded.
int TerminateLeftoverLinphonec(const QString& dataFolder);
