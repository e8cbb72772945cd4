// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>

namespace doorsim {

// Everything one simulated station is told on its command line.
struct StationConfig
{
    QHostAddress address{QHostAddress::LocalHost};
    quint16 port = 8080;
    QString user;
    QString password;
    QByteArray hostname = "DoorSim";
    QByteArray sipAccount = "100";
    int timeBeforeCall = 5;
    bool sensor1 = true;
    bool sensor2 = true;
    int width = 640;
    int height = 480;
    int fps = 10;
    int relayPulseMs = 3000;
    bool demo = false;
    int demoSlot = 1; // 1..4: when this station's visitor comes in a SIP demo
    bool quiet = false;

    // The station's telephone (its own linphonec); off while sipPort is 0.
    quint16 sipPort = 0;
    QHostAddress sipAddress{QHostAddress::LocalHost};
    QByteArray sipTarget = "sip:qelpanel@127.0.0.1:5060"; // whom a visitor's call rings
    QByteArray sipRegistrar;                              // "host:port"; empty: peer-to-peer
    QByteArray sipPassword;

    bool requiresCredentials() const { return !user.isEmpty() || !password.isEmpty(); }
    // The value a client must send after "Authorization: Basic ".
    QByteArray credentialToken() const;
};

// Parses the command line (arguments including the program name). On an invalid or unsafe value it
// returns nothing and sets *error to a one-line explanation. --help and --version are answered by the
// caller through *helpText.
struct ParseOutcome
{
    std::optional<StationConfig> config;
    QString error;
    QString helpText;
};
ParseOutcome parseCommandLine(const QStringList& arguments);

} // namespace doorsim
