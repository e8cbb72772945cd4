// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

// The XDG autostart entry that starts the program hidden in the tray when the user logs in
// ($XDG_CONFIG_HOME/autostart/qelpanel.desktop, ~/.config when XDG_CONFIG_HOME is not set).
namespace autostart {

// Where the entry lives.
QString EntryPath();
// The entry's text for the program at programPath (a desktop entry that desktop-file-validate accepts).
QByteArray EntryText(const QString& programPath);
// Writes the entry for programPath (on) or removes it (off). False with *error when that failed; removing an
// entry that is not there succeeds.
bool Apply(bool on, const QString& programPath, QString* error);

} // namespace autostart
