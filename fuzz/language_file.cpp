// SPDX-License-Identifier: GPL-3.0-or-later
// Language files as a translator (or a broken copy) may leave them: a file is either refused with a reason
// or gives a valid language whose flag can only lie beside the file.
#include "FuzzSupport.h"
#include "base/LocalisationFile.h"

#include <QFileInfo>
#include <QRegularExpression>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString path = QStringLiteral("/opt/qelpanel/LANGS/XX.lng");
    QString error;
    const std::optional<LanguageFile> file = ParseLanguageFile(bytes, path, &error);
    if (!file) {
        FUZZ_CHECK(!error.isEmpty());
        return 0;
    }
    static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9_-]{1,16}$"));
    FUZZ_CHECK(name.match(file->name).hasMatch());
    FUZZ_CHECK(!file->title.isEmpty());
    FUZZ_CHECK(!file->texts.contains(QStringLiteral("language")));
    if (!file->flagPath.isEmpty()) {
        const QString dir = QStringLiteral("/opt/qelpanel/LANGS/");
        const QString flagName = file->flagPath.mid(dir.size());
        FUZZ_CHECK(file->flagPath.startsWith(dir) && !flagName.contains('/') && flagName != "." &&
                   flagName != "..");
    }
    for (auto s = file->texts.cbegin(); s != file->texts.cend(); ++s) {
        FUZZ_CHECK(!s.key().isEmpty() && s.key() == s.key().toLower());
        for (auto k = s->cbegin(); k != s->cend(); ++k) {
            FUZZ_CHECK(!k.key().isEmpty() && k.key() == k.key().toLower());
            FUZZ_CHECK(file->text(s.key(), k.key()) == k.value());
        }
    }
    return 0;
}
