// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/doorsim/StationConfig.h"

#include <QCommandLineParser>

namespace doorsim {

QByteArray StationConfig::credentialToken() const
{
    // Joins user and password with a colon and base64-encodes the UTF-8 bytes; user "a", password
    // "b" gives "a:b", which encodes to "YTpi".
    return (user + QLatin1Char(':') + password).toUtf8().toBase64();
}

namespace {

// Values travel inside KEY="value" lines and inside part headers, so they must not break a line or
// close the quotes early.
bool isSafeValue(const QByteArray& v)
{
    // Rejects bytes below 0x20 (including CR, LF and tab), DEL and the double quote; bytes from
    // 0x80 up pass, so UTF-8 text is kept, and an empty value is safe.
    for (char c : v) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '"')
            return false;
    }
    return true;
}

std::optional<int> intInRange(const QString& text, int lo, int hi)
{
    // Non-numeric or empty text fails the conversion; a number outside lo..hi also fails, so "70"
    // with 1..60 yields nullopt.
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < lo || v > hi)
        return std::nullopt;
    return v;
}

// A loopback host as written in a SIP URI or "host:port": 127.x.y.z, [::1] or localhost.
bool isLoopbackHost(QString host)
{
    if (host == "localhost")
        return true;
    // Strips the brackets of a URI-style IPv6 host, so "[::1]" is parsed as "::1".
    if (host.startsWith('[') && host.endsWith(']'))
        host = host.mid(1, host.size() - 2);
    QHostAddress a;
    return a.setAddress(host) && a.isLoopback();
}

// "host[:port]" with a loopback host; an IPv6 host in brackets.
bool isLoopbackHostPort(const QString& text, bool portRequired)
{
    QString host = text;
    QString port;
    const qsizetype close = text.lastIndexOf(']');
    const qsizetype colon = text.lastIndexOf(':');
    if (colon > close && (close >= 0 || text.count(':') == 1)) {
        host = text.left(colon);
        port = text.mid(colon + 1);
    }
    if (port.isEmpty())
        return !portRequired && isLoopbackHost(host);
    return isLoopbackHost(host) && intInRange(port, 1, 65535).has_value();
}

// sip:[user@]host[:port][;params] with a loopback host and no blanks or control characters.
bool isLoopbackSipUri(const QByteArray& uri)
{
    if (!uri.startsWith("sip:") || !isSafeValue(uri) || uri.contains(' '))
        return false;
    QString rest = QString::fromUtf8(uri.mid(4));
    // With no ';', indexOf returns -1 and left(-1) keeps the whole string, so only URIs with
    // parameters are cut.
    rest = rest.left(rest.indexOf(';'));
    rest = rest.mid(rest.indexOf('@') + 1);
    return isLoopbackHostPort(rest, false);
}

// Accepts letters, digits and ._~+- only; an empty user part is rejected.
bool isSipUserPart(const QByteArray& v)
{
    static const QByteArray allowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._~+-";
    if (v.isEmpty())
        return false;
    for (char c : v)
        if (!allowed.contains(c))
            return false;
    return true;
}

} // namespace

// Checks run in a fixed order and the first failure returns at once with config unset; --help
// returns only helpText, even when other options carry bad values.
ParseOutcome parseCommandLine(const QStringList& arguments)
{
    QCommandLineParser p;
    p.setApplicationDescription("Simulated door station: video, event channel and lock relays over HTTP on a "
                                "loopback address, with a /sim/ control interface for tests and demos.");
    const QCommandLineOption help = p.addHelpOption();
    const QCommandLineOption address("address", "Loopback address to listen on.", "ip", "127.0.0.1");
    const QCommandLineOption port("port", "TCP port (0 lets the system choose).", "port", "8080");
    const QCommandLineOption user("user", "Basic credential user name.", "name");
    const QCommandLineOption password("password", "Basic credential password.", "password");
    const QCommandLineOption hostname("hostname", "NET_HOSTNAME setting and video title.", "name", "DoorSim");
    const QCommandLineOption sip("sip-account", "SIP_ACCOUNT_NAME setting.", "account", "100");
    const QCommandLineOption tbc("time-before-call", "TIME_BEFORE_CALL setting (seconds).", "s", "5");
    const QCommandLineOption sensor1("sensor1", "SENSOR1_ENABLE setting (0 or 1).", "0|1", "1");
    const QCommandLineOption sensor2("sensor2", "SENSOR2_ENABLE setting (0 or 1).", "0|1", "1");
    const QCommandLineOption width("width", "Video width in pixels.", "px", "640");
    const QCommandLineOption height("height", "Video height in pixels.", "px", "480");
    const QCommandLineOption fps("fps", "Video frames per second.", "n", "10");
    const QCommandLineOption pulse("relay-pulse-ms", "How long a relay stays on after a pulse.", "ms",
                                   "3000");
    const QCommandLineOption demo("demo",
                                  "Play visitors on its own: about every minute ring, open a door and "
                                  "end the call; with --sip-port a real call every 300 s, see "
                                  "--demo-slot.");
    const QCommandLineOption demoSlot("demo-slot",
                                      "With --demo and --sip-port: which of four stations this is (1-4), so "
                                      "their visitors come one after another.",
                                      "n", "1");
    const QCommandLineOption quiet("quiet", "Print only the ready lines and errors.");
    const QCommandLineOption sipPort("sip-port",
                                     "UDP port of the station's own linphonec; 0 (default) is "
                                     "no telephone.",
                                     "port", "0");
    const QCommandLineOption sipAddress("sip-address",
                                        "Loopback address of the station's linphonec (default: "
                                        "--address).",
                                        "ip");
    const QCommandLineOption sipTarget("sip-target", "Whom a visitor's call rings.", "uri",
                                       "sip:qelpanel@127.0.0.1:5060");
    const QCommandLineOption sipRegistrar("sip-registrar",
                                          "Register --sip-account at this SIP server (loopback host:port) "
                                          "first.",
                                          "host:port");
    const QCommandLineOption sipPassword("sip-password", "Password of --sip-account at the SIP server.",
                                         "password");
    p.addOptions({address,  port,    user,    password,   hostname,  sip,          tbc,
                  sensor1,  sensor2, width,   height,     fps,       pulse,        demo,
                  demoSlot, quiet,   sipPort, sipAddress, sipTarget, sipRegistrar, sipPassword});

    ParseOutcome out;
    if (!p.parse(arguments)) {
        out.error = p.errorText();
        return out;
    }
    if (p.isSet(help)) {
        out.helpText = p.helpText();
        return out;
    }
    if (!p.positionalArguments().isEmpty()) {
        out.error = "unexpected argument: " + p.positionalArguments().first();
        return out;
    }

    StationConfig c;
    QString addressText = p.value(address);
    // "localhost" is mapped by hand because setAddress accepts only literal addresses.
    if (addressText == "localhost")
        addressText = "127.0.0.1";
    if (!c.address.setAddress(addressText)) {
        out.error = "--address " + addressText + " is not an IP address";
        return out;
    }
    if (!c.address.isLoopback()) {
        out.error = "--address " + addressText +
                    " is not a loopback address; the simulated station listens only on 127.0.0.0/8 or ::1";
        return out;
    }

    struct IntOption
    {
        const QCommandLineOption& option;
        int lo, hi;
        int* target;
    };
    int portValue = 0, s1 = 0, s2 = 0, sipPortValue = 0;
    // Each entry pairs an option with its allowed range and the int it fills; with --fps 0 the
    // loop stops with "--fps 0 is not a whole number from 1 to 60".
    const IntOption ints[] = {
        {port, 0, 65535, &portValue},  {tbc, 0, 3600, &c.timeBeforeCall},
        {sensor1, 0, 1, &s1},          {sensor2, 0, 1, &s2},
        {width, 16, 4096, &c.width},   {height, 16, 4096, &c.height},
        {fps, 1, 60, &c.fps},          {pulse, 1, 600000, &c.relayPulseMs},
        {demoSlot, 1, 4, &c.demoSlot}, {sipPort, 0, 65535, &sipPortValue},
    };
    for (const IntOption& o : ints) {
        const auto v = intInRange(p.value(o.option), o.lo, o.hi);
        if (!v) {
            out.error = QString("--%1 %2 is not a whole number from %3 to %4")
                            .arg(o.option.names().first(), p.value(o.option))
                            .arg(o.lo)
                            .arg(o.hi);
            return out;
        }
        *o.target = *v;
    }
    // The ports were range-checked as ints, so narrowing them to quint16 loses nothing.
    c.port = static_cast<quint16>(portValue);
    c.sensor1 = s1 == 1;
    c.sensor2 = s2 == 1;

    c.user = p.value(user);
    c.password = p.value(password);
    c.hostname = p.value(hostname).toUtf8();
    c.sipAccount = p.value(sip).toUtf8();
    // Both values end up inside KEY="value" lines of the event channel, hence the quote and
    // control-character check.
    if (!isSafeValue(c.hostname) || !isSafeValue(c.sipAccount)) {
        out.error = "--hostname and --sip-account must not contain control characters or double quotes";
        return out;
    }
    c.demo = p.isSet(demo);
    c.quiet = p.isSet(quiet);

    c.sipPort = static_cast<quint16>(sipPortValue);
    // The telephone address defaults to the listening address; only an explicit --sip-address is
    // parsed, and unlike --address it does not accept "localhost".
    c.sipAddress = c.address;
    if (p.isSet(sipAddress) &&
        (!c.sipAddress.setAddress(p.value(sipAddress)) || !c.sipAddress.isLoopback())) {
        out.error = "--sip-address " + p.value(sipAddress) + " is not a loopback address";
        return out;
    }
    c.sipTarget = p.value(sipTarget).toUtf8();
    if (!isLoopbackSipUri(c.sipTarget)) {
        out.error = "--sip-target " + p.value(sipTarget) +
                    " is not a sip: address on a loopback host (127.0.0.0/8, [::1], localhost)";
        return out;
    }
    c.sipRegistrar = p.value(sipRegistrar).toUtf8();
    // An empty registrar means peer-to-peer and is accepted; a given one must carry a port.
    if (!c.sipRegistrar.isEmpty() && !isLoopbackHostPort(p.value(sipRegistrar), true)) {
        out.error = "--sip-registrar " + p.value(sipRegistrar) + " is not a loopback host:port";
        return out;
    }
    c.sipPassword = p.value(sipPassword).toUtf8();
    // The stricter user-part rule applies only when a telephone runs; otherwise the earlier
    // isSafeValue check on the account is all it must pass.
    if (c.sipPort != 0 && !isSipUserPart(c.sipAccount)) {
        out.error = "--sip-account must be letters, digits and ._~+- when the station has a telephone";
        return out;
    }
    // The password is checked whether or not it is used, and blanks are refused as well.
    if (!isSafeValue(c.sipPassword) || c.sipPassword.contains(' ')) {
        out.error = "--sip-password must not contain blanks, control characters or double quotes";
        return out;
    }
    out.config = c;
    return out;
}

} // namespace doorsim
