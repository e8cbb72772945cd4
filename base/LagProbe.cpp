// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/LagProbe.h"

#include <QTimer>

#include <chrono>

TLagProbe::TLagProbe(const QString& path, int intervalMs, QObject* parent)
    : QObject(parent), file_(path), intervalMs_(intervalMs)
{
    // A file that cannot be opened only warns: Write then drops every line, but the heartbeat and
    // WorstLagMs still run.
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        qWarning("lag probe: cannot write %s", qPrintable(path));
    // The start time is on the same monotonic clock as the lag lines, so the two can be compared.
    Write("start at " + QByteArray::number(qint64(MonotonicMs())) + " interval " +
          QByteArray::number(intervalMs_) + " ms");
    timer_ = new QTimer(this);
    // A precise timer keeps the timer's own coarseness from being counted as lag.
    timer_->setTimerType(Qt::PreciseTimer);
    timer_->setInterval(intervalMs_);
    connect(timer_, &QTimer::timeout, this, &TLagProbe::Beat);
    // Set right before start, so the first beat measures from here.
    last_ = MonotonicMs();
    timer_->start();
}

TLagProbe::~TLagProbe()
{
    Finish();
}

std::unique_ptr<TLagProbe> TLagProbe::FromEnvironment(QObject* parent)
{
    const QString path = qEnvironmentVariable("QELPANEL_LAG_PROBE");
    if (path.isEmpty())
        return nullptr;
    // The environment's probe beats every 10 ms.
    return std::make_unique<TLagProbe>(path, 10, parent);
}

std::int64_t TLagProbe::MonotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void TLagProbe::Beat()
{
    const std::int64_t now = MonotonicMs();
    // The lag is the time past the interval since the previous beat. With an interval of 10, a
    // previous beat at 1000 and this one at 1035, the lag is 25: it is logged (at least kReportMs)
    // but is no stall (below kStallMs). An early beat gives a negative lag, which only beats_
    // counts.
    const std::int64_t lag = now - last_ - intervalMs_;
    last_ = now;
    ++beats_;
    if (lag > worstMs_) {
        worstMs_ = lag;
        worstAt_ = now;
    }
    if (lag >= kStallMs) {
        ++stalls_;
        stallMs_ += lag;
    }
    if (lag >= kReportMs) {
        reportedMs_ += lag;
        Write("lag " + QByteArray::number(qint64(lag)) + " ms at " + QByteArray::number(qint64(now)));
    }
}

void TLagProbe::Finish()
{
    // The guard means that an explicit Finish followed by the destructor writes the summary once.
    if (finished_)
        return;
    finished_ = true;
    timer_->stop();
    Write("summary worst " + QByteArray::number(qint64(worstMs_)) + " ms at " +
          QByteArray::number(qint64(worstAt_)) + ", stalls of " + QByteArray::number(kStallMs) +
          " ms or more " + QByteArray::number(qint64(stalls_)) + " totalling " +
          QByteArray::number(qint64(stallMs_)) + " ms, lags of " + QByteArray::number(kReportMs) +
          " ms or more totalling " + QByteArray::number(qint64(reportedMs_)) + " ms, heartbeats " +
          QByteArray::number(qint64(beats_)));
}

void TLagProbe::Write(const QByteArray& line)
{
    if (file_.isOpen())
        file_.write(line + '\n');
}
