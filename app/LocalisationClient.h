// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "app/Localisation.h"

#include <QComboBox>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <vector>

// Translates one window's own texts (labels, check boxes, radio items, buttons, group captions) whenever the
// engine's language changes. The window's object name is the section of the language file, each control's
// object name its key. The texts the window shows when the client is made are its design texts. Controls
// inside `components` (self-contained parts such as the door panels) are left to those components.
class TLanguageClient : public QObject
{
    Q_OBJECT
public:
    explicit TLanguageClient(QWidget* window, const QList<QWidget*>& components = {});

    void SetEngine(TLanguageEngine* engine);
    TLanguageEngine* Engine() const { return engine_; }
    // The keys (object names) of the texts this client translates.
    QStringList Keys() const;
    QString Section() const;
    // True while `control` shows the text this client gave it (not one the program set since).
    bool Owns(const QWidget* control) const;

    void Retranslate();

Q_SIGNALS:
    void retranslated();

private:
    struct Entry
    {
        QPointer<QWidget> widget;
        QString key;
        QString designText;
        QString lastSet;
    };

    QWidget* window_;
    QPointer<TLanguageEngine> engine_;
    std::vector<Entry> entries_;
};

// The language box: the available languages with their flags; choosing one switches the engine at once.
class TLangFlagsCombo : public QComboBox
{
    Q_OBJECT
public:
    explicit TLangFlagsCombo(QWidget* parent = nullptr);

    void SetEngine(TLanguageEngine* engine);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // Flag and name drawn close together, so both fit the box's narrow design width.
    void paintEvent(QPaintEvent* event) override;

private:
    void showCurrent();
    QRect labelRect() const;

    QPointer<TLanguageEngine> engine_;
};
