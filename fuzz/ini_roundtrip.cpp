// SPDX-License-Identifier: GPL-3.0-or-later
// The settings file: whatever a file holds, load, write values, save and load again gives the same values,
// and the keys that were not written keep theirs.
//
// Input: the file's bytes, then (after the first byte 0x00, if any) values to write, one a line.
#include "FuzzSupport.h"
#include "base/IniFile.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <unistd.h>

namespace {

// The program's own keys, and names that the fuzzer's dictionary also offers.
const QStringList& Keys()
{
    static const QStringList keys{"RemoteDoorPhoneIP1",
                                  "RemoteDoorVideoPort1",
                                  "RemoteDoorPhoneUserName2",
                                  "RemoteDoorPhonePassword3",
                                  "CheckBox2",
                                  "SipServerAdress",
                                  "Language",
                                  "SaveToAVI",
                                  "AVIDirectory",
                                  "MyPassword",
                                  "a",
                                  "A",
                                  ""};
    return keys;
}
const QStringList& Sections()
{
    static const QStringList sections{"global", "GLOBAL", "other", "x y", ""};
    return sections;
}

QString FilePath()
{
    static const QString path = [] {
        const QString dir =
            QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
        return dir + QStringLiteral("/qel-fuzz-ini-%1.ini").arg(::getpid());
    }();
    return path;
}

void WriteFile(const QByteArray& bytes)
{
    QFile f(FilePath());
    FUZZ_CHECK(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    FUZZ_CHECK(f.write(bytes) == bytes.size());
}

// What a value written with writeString reads back as: blanks around it go, and one pair of quotes.
QString ReadBackForm(const QString& value)
{
    QString v = value.trimmed();
    if (v.size() >= 2 && ((v.startsWith('"') && v.endsWith('"')) || (v.startsWith('\'') && v.endsWith('\''))))
        v = v.mid(1, v.size() - 2);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype zero = input.indexOf('\0');
    const QByteArray file = zero < 0 ? input : input.left(zero);
    const QList<QByteArray> writes = zero < 0 ? QList<QByteArray>{} : input.mid(zero + 1).split('\n');

    WriteFile(file);
    IniFile ini(FilePath());
    FUZZ_CHECK(ini.load());

    QHash<QString, QString> expected; // lower-case section + '/' + lower-case key -> value
    auto id = [](const QString& s, const QString& k) { return s.toLower() + '/' + k.toLower(); };
    for (const QString& s : Sections())
        for (const QString& k : Keys())
            if (ini.contains(s, k))
                expected[id(s, k)] = ini.readString(s, k, QString());

    // Values a dialog field can hold: one line, any characters.
    int n = 0;
    for (const QByteArray& w : writes) {
        QString value = QString::fromUtf8(w);
        value.remove('\r');
        value.remove(QChar(0));
        const QString& s = Sections()[n % Sections().size()];
        const QString& k = Keys()[(n / Sections().size()) % Keys().size()];
        ++n;
        // Keys and sections the program never writes: an empty name, which the file cannot hold.
        if (s.isEmpty() || k.isEmpty())
            continue;
        ini.writeString(s, k, value);
        expected[id(s, k)] = ReadBackForm(value);
    }
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const QString s = it.key().section('/', 0, 0), k = it.key().section('/', 1);
        FUZZ_CHECK(ini.readString(s, k, QStringLiteral("\x01missing")) == it.value());
    }

    FUZZ_CHECK(ini.save());
    IniFile again(FilePath());
    FUZZ_CHECK(again.load());
    for (const QString& s : Sections())
        for (const QString& k : Keys()) {
            const bool had = expected.contains(id(s, k));
            FUZZ_CHECK(again.contains(s, k) == had);
            if (had)
                FUZZ_CHECK(again.readString(s, k, QString()) == expected[id(s, k)]);
        }
    return 0;
}
