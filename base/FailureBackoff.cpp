// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/FailureBackoff.h"

#include <algorithm>

int TFailureBackoff::DelayMs(int failuresInARow)
{
    if (failuresInARow <= 0)
        return 0;
    // Counts past the end of the table stay on its last step: 2 failures give index 1 (2000 ms),
    // and 7 failures give min(7, 5) - 1 = 4 (30000 ms).
    return kStepsMs[std::min<std::size_t>(std::size_t(failuresInARow), kStepsMs.size()) - 1];
}

int TFailureBackoff::BeginAttempt(Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    // Whether the attempt is quiet is fixed here, when the attempt begins, and stays so until the
    // next BeginAttempt or the end of the run.
    attemptQuiet_ = failures_ > 0;
    if (failures_ == 0)
        return 0;
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastFailure_).count();
    // The clamp keeps the result between 0 and the full step. For example, 3 failures (5000 ms)
    // with the last one 1200 ms ago gives 3800, and one 6000 ms ago gives 0.
    return int(std::clamp<long long>(DelayMs(failures_) - since, 0, DelayMs(failures_)));
}

bool TFailureBackoff::Quiet() const
{
    std::lock_guard lock(mutex_);
    return attemptQuiet_;
}

QStringList TFailureBackoff::Failed(const QString& text, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    ++failures_;
    lastFailure_ = now;
    // The repeats_ guard keeps the first failure after a closed run from matching the cleared
    // text. A repeat only counts and logs nothing.
    if (repeats_ > 0 && text == lastText_) {
        ++repeats_;
        return {};
    }
    QStringList lines;
    // A text seen once was already logged when it came, so only a count above one closes it. For
    // example, "A", "A", "A", "B" returns "A (3 times)" and then "B".
    if (repeats_ > 1)
        lines << QStringLiteral("%1 (%2 times)").arg(lastText_).arg(repeats_);
    lastText_ = text;
    repeats_ = 1;
    lines << text;
    return lines;
}

QStringList TFailureBackoff::CloseRun(const QString& tail)
{
    // CloseRun takes no lock itself; Succeeded and Reset call it with mutex_ held. With a tail, a
    // single failure still closes as "<text> (once), the station answers again"; without one it
    // closes with nothing.
    QStringList lines;
    if (repeats_ > 1)
        lines << QStringLiteral("%1 (%2 times)%3").arg(lastText_).arg(repeats_).arg(tail);
    else if (repeats_ == 1 && !tail.isEmpty())
        lines << QStringLiteral("%1 (once)%2").arg(lastText_, tail);
    // With the count at zero, the next BeginAttempt returns 0 and its attempt is not quiet.
    failures_ = 0;
    repeats_ = 0;
    lastText_.clear();
    attemptQuiet_ = false;
    return lines;
}

QStringList TFailureBackoff::Succeeded()
{
    std::lock_guard lock(mutex_);
    return CloseRun(QStringLiteral(", the station answers again"));
}

QStringList TFailureBackoff::Reset()
{
    std::lock_guard lock(mutex_);
    return CloseRun({});
}

int TFailureBackoff::Failures() const
{
    std::lock_guard lock(mutex_);
    return failures_;
}

std::optional<QString> TFailureBackoff::HttpRefusal(const QByteArray& answer)
{
    if (!answer.startsWith("HTTP/"))
        return std::nullopt;
    qsizetype end = answer.indexOf('\n');
    // Only the first line is used, cut to 200 bytes before trimming, so a trailing '\r' goes too.
    QByteArray line = answer.left(std::min<qsizetype>(end < 0 ? answer.size() : end, 200)).trimmed();
    const qsizetype space = line.indexOf(' ');
    // The status is the text after the first blank. "HTTP/1.1 404 Not Found" yields that line,
    // while "HTTP/1.1" alone or a 2xx status yields nothing.
    if (space < 0 || space + 1 >= line.size())
        return std::nullopt;
    if (line.at(space + 1) == '2')
        return std::nullopt;
    for (char& c : line) {
        if (c < 0x20 || c > 0x7e)
            c = '?';
    }
    return QString::fromLatin1(line);
}
