// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QString>

#include <QElapsedTimer>
#include <QFile>

#include <cstdint>
#include <memory>

class QTimer;

// Measures how late the event loop of the thread it lives on runs a heartbeat: a timer due every
// intervalMs that comes later than that was held up by whatever ran on the thread (a sleep, a blocking
// wait, long work). For tests and measurements only: started when QELPANEL_LAG_PROBE names a file.
//
// The file gets one line per late heartbeat ("lag <ms> ms at <ms>", the time on the system's monotonic
// clock, the one CLOCK_MONOTONIC and Python's time.monotonic() read) when it was at least kReportMs late,
// and at the end a summary ("summary worst <ms> ms at <ms>, stalls of 50 ms or more <n> totalling <ms> ms,
// lags of 20 ms or more totalling <ms> ms, heartbeats <n>").
class TLagProbe : public QObject
{
public:
    static constexpr int kReportMs = 20;
    static constexpr int kStallMs = 50;

    TLagProbe(const QString& path, int intervalMs, QObject* parent = nullptr);
    ~TLagProbe() override;

    // The probe the environment asks for (QELPANEL_LAG_PROBE=<file>), or none.
    static std::unique_ptr<TLagProbe> FromEnvironment(QObject* parent = nullptr);

    // Stops the heartbeat and writes the summary once; the destructor does it when not called before.
    void Finish();

    std::int64_t WorstLagMs() const { return worstMs_; }

    // Milliseconds on the monotonic clock.
    static std::int64_t MonotonicMs();

private:
    void Beat();
    void Write(const QByteArray& line);

    QFile file_;
    QTimer* timer_ = nullptr;
    int intervalMs_;
    std::int64_t last_ = 0;
    std::int64_t worstMs_ = 0;
    std::int64_t worstAt_ = 0;
    std::int64_t stalls_ = 0;
    std::int64_t stallMs_ = 0;
    std::int64_t reportedMs_ = 0;
    std::int64_t beats_ = 0;
    bool finished_ = false;
};
