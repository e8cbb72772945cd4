// SPDX-License-Identifier: GPL-3.0-or-later
#include "sip/LinphoneSetup.h"

#include "base/SafeFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <csignal>
#include <sys/stat.h>

namespace {

QByteArray readProcFile(const QString& path)
{
    QFile f(path);
    // An empty result stands for any file that cannot be opened, such as one of a process that
    // ended after the folder was listed.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

} // namespace

QString LinphoneHomeFolder(const QString& dataFolder)
{
    return dataFolder + QStringLiteral("/linphone");
}

QString LinphoneConfigFile(const QString& dataFolder)
{
    return LinphoneHomeFolder(dataFolder) + QStringLiteral("/linphonerc");
}

QString LinphoneFactoryFile(const QString& dataFolder)
{
    return dataFolder + QStringLiteral("/linphonec-factory.rc");
}

QString FindLinphonecProgram()
{
    // applicationDirPath needs an application object. Without one, only PATH is searched.
    if (QCoreApplication::instance()) {
        const QFileInfo beside(QCoreApplication::applicationDirPath() + QStringLiteral("/linphonec"));
        if (beside.isFile() && beside.isExecutable())
            return beside.absoluteFilePath();
    }
    return QStandardPaths::findExecutable(QStringLiteral("linphonec"));
}

QByteArray LinphoneConfigText(const LinphoneListen& listen)
{
    // Ports outside 1 to 65535 fall back to 5060, so 0 or 70000 both give 5060.
    const int port = listen.Port > 0 && listen.Port < 65536 ? listen.Port : 5060;
    const QByteArray address = listen.Address.trimmed().toLatin1();
    QByteArray text = "[sip]\n"
                      "sip_port=" +
                      QByteArray::number(port) +
                      "\n"
                      "sip_tcp_port=0\n"
                      "sip_tls_port=0\n"
                      "register_only_when_network_is_up=0\n"
                      "auto_net_state_mon=0\n";
    // Without an address only the [sip] section is written, and binding and RTP ports keep
    // linphonec's defaults.
    if (address.isEmpty())
        return text;
    // An IPv6 address goes in brackets in the contact.
    const QByteArray host = address.contains(':') ? "[" + address + "]" : address;
    text += "bind_address=" + address + "\ncontact=sip:qelpanel@" + host + ":" + QByteArray::number(port) +
            "\n"
            "[rtp]\n"
            "bind_address=" +
            address +
            "\n"
            "audio_rtp_port=7078-8077\n"
            "video_rtp_port=9078-10077\n"
            "text_rtp_port=11078-12077\n";
    return text;
}

bool PrepareLinphoneHome(const QString& dataFolder, const LinphoneListen& listen, QString* error)
{
    const QString home = LinphoneHomeFolder(dataFolder);
    // mkpath also creates the home itself, since it is a parent of this path.
    if (!QDir().mkpath(home + QStringLiteral("/.local/share/linphone"))) {
        if (error)
            *error =
                QStringLiteral("cannot create the folder ") + home + QStringLiteral("/.local/share/linphone");
        return false;
    }
    ::chmod(QFile::encodeName(home).constData(), 0700);
    // A fresh file is whole or not there: linphonec never starts on half a configuration.
    return WriteFileSafely(LinphoneConfigFile(dataFolder), LinphoneConfigText(listen),
                           TSafeFile::Options{.mode = 0600}, error);
}

TLinphoneThread::StartInfo LinphoneStartInfo(const QString& dataFolder, const QString& program)
{
    const QString home = LinphoneHomeFolder(dataFolder);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The cookie path is built from the user's real HOME, which must happen before HOME is
    // replaced below.
    const QString realCookie = env.value(QStringLiteral("HOME")) + QStringLiteral("/.config/pulse/cookie");
    // The sound server is still the user's: its socket is found through XDG_RUNTIME_DIR, its cookie here.
    if (!env.contains(QStringLiteral("PULSE_COOKIE")) && QFileInfo::exists(realCookie))
        env.insert(QStringLiteral("PULSE_COOKIE"), realCookie);
    env.insert(QStringLiteral("HOME"), home);
    // Without these, the XDG folders follow the replaced HOME into the private home.
    env.remove(QStringLiteral("XDG_DATA_HOME"));
    env.remove(QStringLiteral("XDG_CONFIG_HOME"));
    // The output texts are matched literally: no translations.
    env.remove(QStringLiteral("LC_ALL"));
    env.remove(QStringLiteral("LANGUAGE"));
    env.insert(QStringLiteral("LC_MESSAGES"), QStringLiteral("C"));

    TLinphoneThread::StartInfo info;
    info.Program = program;
    // The same config path passed here is what FindLeftoverLinphonec looks for in a process's
    // arguments.
    info.Arguments = {QStringLiteral("-c"), LinphoneConfigFile(dataFolder)};
    if (QFileInfo::exists(LinphoneFactoryFile(dataFolder)))
        info.Arguments << QStringLiteral("-b") << LinphoneFactoryFile(dataFolder);
    info.Environment = env.toStringList();
    info.WorkingDirectory = home;
    return info;
}

QList<qint64> FindLeftoverLinphonec(const QString& dataFolder)
{
    const QByteArray config = QFile::encodeName(LinphoneConfigFile(dataFolder));
    QList<qint64> found;
    // Each numeric entry in /proc is a process. This program's own pid is skipped.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid || pid == QCoreApplication::applicationPid())
            continue;
        const QByteArray comm = readProcFile(QStringLiteral("/proc/%1/comm").arg(pid)).trimmed();
        if (comm.compare("linphonec", Qt::CaseInsensitive) != 0)
            continue;
        // cmdline holds the arguments separated by NULs. The config path must equal one argument
        // exactly, as given after -c.
        const QList<QByteArray> args = readProcFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).split('\0');
        if (args.contains(config))
            found.append(pid);
    }
    return found;
}

int TerminateLeftoverLinphonec(const QString& dataFolder)
{
    int killed = 0;
    // kill fails for processes that have ended meanwhile or that this user may not signal; those
    // are not counted.
    for (qint64 pid : FindLeftoverLinphonec(dataFolder))
        if (::kill(pid_t(pid), SIGKILL) == 0)
            ++killed;
    return killed;
}
