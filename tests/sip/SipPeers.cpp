// SPDX-License-Identifier: GPL-3.0-or-later
#include "SipPeers.h"

#include "tests/common/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace sippeers {

namespace {

// Runs in the child after fork: the peer dies with the test and gets a process group of its own.
void peerChildSetup()
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setpgid(0, 0);
}

// Signals the whole process group through the negative pid, which works because peerChildSetup
// made the child a group leader. It sends SIGTERM and waits 2 s, then SIGKILL and another 2 s.
void endProcessGroup(QProcess& process)
{
    const qint64 pid = process.processId();
    // With pid 0, kill(-0) would signal the caller's own process group, which is the test itself,
    // so this guard must come first.
    if (pid <= 0 || process.state() == QProcess::NotRunning)
        return;
    ::kill(-pid_t(pid), SIGTERM);
    if (!process.waitForFinished(2000)) {
        ::kill(-pid_t(pid), SIGKILL);
        process.waitForFinished(2000);
    }
    ::kill(-pid_t(pid), SIGKILL); // children the leader left behind
}

const char* const kKamailioConfig = R"(#!KAMAILIO
debug=2
log_stderror=yes
children=2
auto_aliases=no
dns=no
rev_dns=no
disable_tcp=yes
listen=udp:127.0.0.1:5070
alias="127.0.0.1:5070"
mpath="/usr/lib/x86_64-linux-gnu/kamailio/modules/"
loadmodule "kex.so"
loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "rr.so"
loadmodule "pv.so"
loadmodule "maxfwd.so"
loadmodule "textops.so"
loadmodule "siputils.so"
loadmodule "xlog.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "auth.so"
modparam("usrloc", "db_mode", 0)
modparam("registrar", "max_expires", 3600)
modparam("registrar", "gruu_enabled", 0)
request_route {
  xlog("L_NOTICE", "REQ $rm from $fu to $ru (src $si:$sp)\n");
  if (!mf_process_maxfwd_header("10")) { sl_send_reply("483", "Too Many Hops"); exit; }
  if (has_totag()) {
    if (loose_route()) { t_relay(); exit; }
    if (is_method("ACK")) { if (t_check_trans()) { t_relay(); } exit; }
    sl_send_reply("404", "Not here"); exit;
  }
  if (is_method("CANCEL")) { if (t_check_trans()) { t_relay(); } exit; }
  t_check_trans();
  if (is_method("REGISTER")) {
    if (!pv_auth_check("127.0.0.1", "secret", "0", "1")) { auth_challenge("127.0.0.1", "0"); exit; }
    if (!save("location")) { sl_reply_error(); }
    xlog("L_NOTICE", "SAVED $fu expires=$hdr(Expires)\n");
    exit;
  }
  if (is_method("INVITE|SUBSCRIBE")) { record_route(); }
  if (uri==myself) { if (!lookup("location")) { sl_send_reply("404", "Not Found"); exit; } }
  if (!t_relay()) { sl_reply_error(); }
  exit;
}
)";

bool udpPortOpen(const char* hexPort)
{
    QFile f(QStringLiteral("/proc/net/udp"));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    return f.readAll().contains(QByteArray("0100007F:") + hexPort);
}

} // namespace

const char* const kLoopbackFactoryConfig = "[sip]\n"
                                           "guess_hostname=0\n"
                                           "contact=sip:linphone@127.0.0.1\n"
                                           "bind_address=127.0.0.1\n"
                                           "[rtp]\n"
                                           "bind_address=127.0.0.1\n";

// True only when the file opens and the write reports more than zero bytes; any existing file is
// overwritten.
bool WriteLoopbackFactoryConfig(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(kLoopbackFactoryConfig) > 0;
}

bool ProcessAlive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // The pid check also keeps the path away from /proc/0 and negative numbers.
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray s = stat.readAll();
    // The state letter follows ") " after the command name. lastIndexOf is used because the name
    // itself may contain ')'. For "42 (sleep) S ...", close is 9 and mid(11, 1) gives "S", so the
    // process counts as alive; a zombie ("Z") counts as dead.
    const qsizetype close = s.lastIndexOf(')');
    return close > 0 && s.mid(close + 2, 1) != "Z";
}

Station::Station(int sipPort, const QString& contactUser) : port_(sipPort), contact_(contactUser) {}

Station::~Station()
{
    // Asks linphonec to leave with its own quit command first and falls back to ending the group
    // only after 2 s.
    if (process_.state() != QProcess::NotRunning) {
        process_.write("quit\n");
        if (!process_.waitForFinished(2000))
            endProcessGroup(process_);
    }
}

bool Station::Start(int timeoutMs)
{
    // HOME points at the temporary directory, so linphonec keeps its data there; the data path is
    // created before the start.
    QDir(home_.path()).mkpath(QStringLiteral(".local/share/linphone"));
    const QString rc = home_.path() + QStringLiteral("/rc");
    QFile f(rc);
    f.open(QIODevice::WriteOnly);
    f.write(QStringLiteral("[sip]\nsip_port=%1\nsip_tcp_port=0\nsip_tls_port=0\n"
                           "register_only_when_network_is_up=0\nauto_net_state_mon=0\n"
                           "contact=sip:%2@127.0.0.1\n"
                           "guess_hostname=0\nbind_address=127.0.0.1\n"
                           "[rtp]\naudio_rtp_port=%3\nvideo_rtp_port=%4\ntext_rtp_port=%5\n"
                           "bind_address=127.0.0.1\n")
                .arg(port_)
                .arg(contact_)
                .arg(port_ + 2020)
                .arg(port_ + 4020)
                .arg(port_ + 6020)
                .toLatin1());
    f.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home_.path());
    process_.setProcessEnvironment(env);
    process_.setChildProcessModifier(peerChildSetup);
    // output_ grows only when this slot runs, that is, when Qt delivers readyReadStandardOutput.
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { Read(); });
    process_.start(QStringLiteral("linphonec"), {QStringLiteral("-c"), rc});
    // Ready only once the prompt appears; waitForStarted alone means just that the program was
    // launched.
    return process_.waitForStarted(timeoutMs) && WaitFor("linphonec> ", timeoutMs);
}

void Station::Read()
{
    // output_ is only ever appended to, so offsets kept in mark_ stay valid.
    output_ += process_.readAllStandardOutput();
}

void Station::Send(const QByteArray& command)
{
    process_.write(command + "\n");
    process_.waitForBytesWritten(1000);
}

bool Station::WaitFor(const QByteArray& text, int timeoutMs)
{
    // Searches only the output after mark_.
    return testsupport::WaitFor([&] { return output_.mid(mark_).contains(text); }, timeoutMs);
}

Registrar::Registrar() = default;

Registrar::~Registrar()
{
    endProcessGroup(process_);
}

bool Registrar::Start(int timeoutMs)
{
    QFile cfg(dir_.path() + QStringLiteral("/kamailio.cfg"));
    cfg.open(QIODevice::WriteOnly);
    cfg.write(kKamailioConfig);
    cfg.close();
    process_.setChildProcessModifier(peerChildSetup);
    // The log is kept in the temporary directory so Log() can read it after or during the run.
    process_.setStandardErrorFile(dir_.path() + QStringLiteral("/kamailio.log"));
    process_.setStandardOutputFile(QProcess::nullDevice());
    // -DD and -E keep kamailio in the foreground and logging to stderr, which is captured above;
    // -m and -M set shared and private memory in MB.
    process_.start(QStringLiteral("kamailio"),
                   {QStringLiteral("-f"), cfg.fileName(), QStringLiteral("-DD"), QStringLiteral("-E"),
                    QStringLiteral("-m"), QStringLiteral("32"), QStringLiteral("-M"), QStringLiteral("8"),
                    QStringLiteral("-Y"), dir_.path(), QStringLiteral("-P"), dir_.path() + "/kamailio.pid"});
    if (!process_.waitForStarted(timeoutMs))
        return false;
    // waitForStarted does not mean the listener is bound, so readiness is the port showing up in
    // /proc/net/udp.
    return testsupport::WaitFor([] { return udpPortOpen("13CE"); }, timeoutMs); // 5070
}

QByteArray Registrar::Log() const
{
    return testsupport::ReadFile(dir_.path() + QStringLiteral("/kamailio.log"));
}

PortHolder::PortHolder(int port, const QString& address) : port_(port), address_(address) {}

PortHolder::~PortHolder()
{
    endProcessGroup(process_);
}

bool PortHolder::Start(int timeoutMs)
{
    process_.setChildProcessModifier(peerChildSetup);
    // Python binds a UDP socket to address %2 and port %1, prints "bound", then sleeps 600 s so
    // the port stays taken.
    process_.start(QStringLiteral("python3"),
                   {QStringLiteral("-c"), QStringLiteral("import socket,sys,time\n"
                                                         "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                                         "s.bind(('%2',%1))\n"
                                                         "print('bound',flush=True)\n"
                                                         "time.sleep(600)\n")
                                              .arg(port_)
                                              .arg(address_)});
    // Ready only when the first output read contains "bound", which Python prints after the bind
    // succeeds.
    return process_.waitForStarted(timeoutMs) && process_.waitForReadyRead(timeoutMs) &&
           process_.readAllStandardOutput().contains("bound");
}

} // namespace sippeers
