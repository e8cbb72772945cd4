#include "app/LocalisationClient.h"

#include "app/Localisation.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>

#include <algorithm>

namespace {

QString textOf(const QWidget* w)
{
    if (auto* label = qobject_cast<const QLabel*>(w))
        return label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(w))
        return button->text();
    if (auto* group = qobject_cast<const QGroupBox*>(w))
        return group->title();
    return {};
}

void setTextOf(QWidget* w, const QString& text)
{
    if (auto* label = qobject_cast<QLabel*>(w))
        label->setText(text);
    else if (auto* button = qobject_cast<QAbstractButton*>(w))
        button->setText(text);
    else if (auto* group = qobject_cast<QGroupBox*>(w))
        group->setTitle(text);
}

} // namespace

TLanguageClient::TLanguageClient(QWidget* window, const QList<QWidget*>& components)
    : QObject(window), window_(window)
{
    setObjectName(QStringLiteral("LangManClient1"));
    const QList<QWidget*> children = window->findChildren<QWidget*>();
    for (QWidget* w : children) {
        if (w->objectName().isEmpty())
            continue;
        if (std::any_of(components.begin(), components.end(),
                        [w](QWidget* c) { return c == w || c->isAncestorOf(w); }))
            continue;
        if (!qobject_cast<QLabel*>(w) && !qobject_cast<QAbstractButton*>(w) && !qobject_cast<QGroupBox*>(w))
            continue;
        const QString text = textOf(w);
        if (text.isEmpty())
            continue;
        entries_.push_back({w, w->objectName(), text, text});
    }
}

QString TLanguageClient::Section() const
{
    return window_->objectName();
}

QStringList TLanguageClient::Keys() const
{
    QStringList keys;
    for (const Entry& e : entries_)
        if (!keys.contains(e.key))
            keys << e.key;
    return keys;
}

void TLanguageClient::SetEngine(TLanguageEngine* engine)
{
    if (engine_)
        disconnect(engine_, nullptr, this, nullptr);
    engine_ = engine;
    if (engine_)
        connect(engine_, &TLanguageEngine::languageChanged, this, &TLanguageClient::Retranslate);
    Retranslate();
}

void TLanguageClient::Retranslate()
{
    const QString section = Section();
    for (Entry& e : entries_) {
        if (!e.widget)
            continue;
        // A text the program has set since the last translation belongs to the program now.
        if (textOf(e.widget) != e.lastSet)
            continue;
        const QString text = engine_ ? engine_->Text(section, e.key, e.designText) : e.designText;
        setTextOf(e.widget, text);
        e.lastSet = text;
    }
    Q_EMIT retranslated();
}

TLangFlagsCombo::TLangFlagsCombo(QWidget* parent) : QComboBox(parent)
{
    setObjectName(QStringLiteral("LangFlagsCombo1"));
    setIconSize(QSize(24, 16));
    connect(this, &QComboBox::activated, this, [this](int index) {
        if (engine_ && index >= 0)
            engine_->Translate(itemData(index).toString());
    });
}

void TLangFlagsCombo::SetEngine(TLanguageEngine* engine)
{
    if (engine_)
        disconnect(engine_, nullptr, this, nullptr);
    engine_ = engine;
    clear();
    if (!engine_)
        return;
    for (const QString& name : engine_->AvailableLanguages()) {
        addItem(QIcon(QPixmap::fromImage(engine_->Flag(name))), name, name);
        setItemData(count() - 1, engine_->LanguageTitle(name), Qt::ToolTipRole);
    }
    connect(engine_, &TLanguageEngine::languageChanged, this, &TLangFlagsCombo::showCurrent);
    showCurrent();
}

void TLangFlagsCombo::showCurrent()
{
    if (engine_)
        setCurrentIndex(findData(engine_->CurrentLanguage()));
}
