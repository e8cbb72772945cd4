// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/LocalisationClient.h"

#include "app/Localisation.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QStyleOptionComboBox>
#include <QStylePainter>

#include <algorithm>

namespace {

// Labels, buttons (check boxes and radio buttons are QAbstractButton too) and group box titles
// give their text, and any other widget an empty string; Owns and Retranslate compare this with
// lastSet.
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

// Does nothing for any other widget type, matching textOf.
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
    // findChildren searches recursively, so controls inside nested containers are found too.
    const QList<QWidget*> children = window->findChildren<QWidget*>();
    for (QWidget* w : children) {
        // A control without an object name has no key and is never translated.
        if (w->objectName().isEmpty())
            continue;
        // A control that is a component, or lies anywhere inside one, is left to that component.
        if (std::any_of(components.begin(), components.end(),
                        [w](QWidget* c) { return c == w || c->isAncestorOf(w); }))
            continue;
        if (!qobject_cast<QLabel*>(w) && !qobject_cast<QAbstractButton*>(w) && !qobject_cast<QGroupBox*>(w))
            continue;
        const QString text = textOf(w);
        // A control that shows no text when the client is made gets no entry, so it is never
        // translated.
        if (text.isEmpty())
            continue;
        // designText and lastSet both start as the shown text, so the control counts as this
        // client's until the program changes it.
        entries_.push_back({w, w->objectName(), text, text});
    }
}

QString TLanguageClient::Section() const
{
    return window_->objectName();
}

// Duplicate object names give one key, though each of their entries is still translated.
QStringList TLanguageClient::Keys() const
{
    QStringList keys;
    for (const Entry& e : entries_)
        if (!keys.contains(e.key))
            keys << e.key;
    return keys;
}

// The first entry for the control decides; a control with no entry gives false.
bool TLanguageClient::Owns(const QWidget* control) const
{
    for (const Entry& e : entries_)
        if (e.widget == control)
            return textOf(e.widget) == e.lastSet;
    return false;
}

// Dropping every connection from the old engine stops it retranslating this client. Retranslate
// then runs at once, with the new engine or, for nullptr, back to the design texts.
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
        // The QPointer turns null once the control has been deleted, so deleted controls are
        // skipped.
        if (!e.widget)
            continue;
        // A text the program has set since the last translation belongs to the program now.
        if (textOf(e.widget) != e.lastSet)
            continue;
        // Without an engine the design text is put back.
        const QString text = engine_ ? engine_->Text(section, e.key, e.designText) : e.designText;
        setTextOf(e.widget, text);
        e.lastSet = text;
    }
    // Emitted after every pass, even when no text changed; the main window relies on it to refresh
    // the SIP mode label.
    Q_EMIT retranslated();
}

TLangFlagsCombo::TLangFlagsCombo(QWidget* parent) : QComboBox(parent)
{
    setObjectName(QStringLiteral("LangFlagsCombo1"));
    setIconSize(QSize(20, 13));
    // activated fires only for the user's choice, not for setCurrentIndex, so showCurrent reacting
    // to languageChanged does not switch the engine again. The item data holds the language name.
    connect(this, &QComboBox::activated, this, [this](int index) {
        if (engine_ && index >= 0)
            engine_->Translate(itemData(index).toString());
    });
}

// The items are rebuilt from the engine's list each time; a nullptr engine leaves the box empty
// and unconnected.
void TLangFlagsCombo::SetEngine(TLanguageEngine* engine)
{
    if (engine_)
        disconnect(engine_, nullptr, this, nullptr);
    engine_ = engine;
    clear();
    if (!engine_)
        return;
    for (const QString& name : engine_->AvailableLanguages()) {
        // The name is both the item text and its data, which showCurrent looks up; the title goes
        // into the tooltip.
        addItem(QIcon(QPixmap::fromImage(engine_->Flag(name))), name, name);
        setItemData(count() - 1, engine_->LanguageTitle(name), Qt::ToolTipRole);
    }
    connect(engine_, &TLanguageEngine::languageChanged, this, &TLangFlagsCombo::showCurrent);
    showCurrent();
}

void TLangFlagsCombo::showCurrent()
{
    // findData gives -1 when the current language is not listed, and the box then shows no item.
    if (engine_)
        setCurrentIndex(findData(engine_->CurrentLanguage()));
}

namespace {
constexpr int kFlagGap = 2;
constexpr int kLabelMargin = 1;
} // namespace

QRect TLangFlagsCombo::labelRect() const
{
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    return style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
}

// Width is the style's chrome, plus margin, flag, gap, the widest name and one pixel. For example,
// chrome 20, icon 20 and a 30-pixel name give 20+1+20+2+30+1 = 74. Before the box has a size, 200
// x 22 is measured instead. Height is always 22.
QSize TLangFlagsCombo::sizeHint() const
{
    int text = 0;
    for (int i = 0; i < count(); ++i)
        text = std::max(text, fontMetrics().horizontalAdvance(itemText(i)));
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    const QRect full = rect().isEmpty() ? QRect(0, 0, 200, 22) : rect();
    opt.rect = full;
    const QRect field =
        style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
    // Chrome is whatever the style keeps outside the edit field (frame and arrow), measured as
    // full width less field width.
    const int chrome = full.width() - field.width();
    return {chrome + kLabelMargin + iconSize().width() + kFlagGap + text + 1, 22};
}

void TLangFlagsCombo::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    // Text and icon are cleared so the style draws only the empty box; flag and name are then
    // drawn closer together than the style would place them.
    opt.currentText.clear();
    opt.currentIcon = QIcon();
    painter.drawComplexControl(QStyle::CC_ComboBox, opt);
    const QRect field = labelRect();
    const int index = currentIndex();
    if (index < 0)
        return;
    const QSize flag = iconSize();
    // The flag is centred in the field and moved down one pixel; with a field centre at y 10 and a
    // flag 13 high, its top is 10 - 6 + 1 = 5.
    const QRect flagRect(field.left() + kLabelMargin, field.center().y() - flag.height() / 2 + 1,
                         flag.width(), flag.height());
    itemIcon(index).paint(&painter, flagRect);
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    // The name starts kFlagGap pixels past the flag's right edge and runs to the field's right
    // edge.
    painter.drawText(QRect(flagRect.right() + 1 + kFlagGap, field.top(),
                           field.right() - flagRect.right() - kFlagGap, field.height()),
                     Qt::AlignVCenter | Qt::AlignLeft, itemText(index));
}
