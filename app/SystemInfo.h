// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

// "IP Address: " and the first IPv4 address of the local host name, or "No. IP Address" when the host name
// cannot be read or resolved. Never fails.
QString GetLocalIPText();

// The operating system's name and version numbers joined by ".", e.g. "Linux.6.1.0".
QString GetOSVersionText();

// The memory and disk lines of the start banner: "TotalPhys = ", "AvailPhys = ", "TotalVirtual = ",
// "AvailVirtual = ", "DiskSize = ", "DiskFree = ", each with a byte count in decimal.
QStringList MemoryAndDiskLines(const QString& folder);
