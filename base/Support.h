// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

// Small routines shared across the program. They hold no state of their own and may run on any thread.

// Process routines over /proc. Names compare case-insensitively (ASCII), either the file-name part of the
// executable or the name exactly as the process list reports it.
bool IsProcessRunning(const QString& exeName);
// Kills (SIGKILL) every matching process except this one; the result of the last kill (non-zero for
// success), 0 when none matched.
int TerminateProcessesByName(const QString& exeName);
// The executable name (file name without folder) of a process id, empty when no such process exists.
QString ExeNameOfProcess(qint64 pid);

inline bool IsBitSet(std::uint16_t value, int bit)
{
    return (value & (1u << bit)) != 0;
}
inline std::uint16_t ClearBit(std::uint16_t value, int bit)
{
    return std::uint16_t(value & ~(1u << bit));
}
inline std::uint16_t SetBit(std::uint16_t value, int bit)
{
    return std::uint16_t(value | (1u << bit));
}

// Sound playback is behind an interface so tests can observe it; the GUI installs the real player.
class WavePlayer
{
public:
    virtual ~WavePlayer() = default;
    virtual void play(const QString& path, bool loop) = 0;
    virtual void stop() = 0;
};
// Installs the process-wide player (nullptr: sounds are dropped). Returns the previous one.
std::shared_ptr<WavePlayer> SetWavePlayer(std::shared_ptr<WavePlayer> player);

// Plays a skin WAV file by bare name, asynchronously; a missing file is silent. A new sound replaces the
// one playing; loop repeats until StopWave.
void PlayWave(const QString& fileName, bool loop);
void StopWave();

// Dotted IPv4 text of this machine's first address: the first interface that is up, other than loopback
// (loopback when there is no other), empty when there is none. Read from the interfaces, never by a name
// lookup, so it never waits for a name server.
QString GetLocalIP();

// Text that may stand in a file name: characters no file name can hold or that would lead into another
// folder ("/", "\\", control characters) become "_".
QString FileNamePart(const QString& text);

// Where a skin file given by bare name is found: the working folder first, then skin/ beside the executable.
// Returns the path that exists, or the bare name when none does.
QString SkinFile(const QString& fileName);
