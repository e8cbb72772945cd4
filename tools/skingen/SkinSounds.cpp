// SPDX-License-Identifier: GPL-3.0-or-later
#include "SkinSounds.h"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace skin {

// Writes a 44-byte RIFF/WAVE header and then the samples as little-endian 16-bit values. A 2 s
// sound is 44100 samples, so the data size is 88200 bytes and the RIFF size is 88236.
bool writeWav(const QString& path, const std::vector<float>& samples)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray data;
    // Each field is appended least significant byte first, as RIFF requires.
    auto u32 = [&data](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            data.append(char((v >> (8 * i)) & 0xff));
    };
    auto u16 = [&data](uint16_t v) {
        data.append(char(v & 0xff));
        data.append(char(v >> 8));
    };
    // The two bytes per sample match the mono, 16-bit format declared below.
    const uint32_t bytes = uint32_t(samples.size() * 2);
    data.append("RIFF");
    u32(36 + bytes);
    data.append("WAVEfmt ");
    u32(16);
    // The fmt fields that follow are format, channels, sample rate, byte rate (rate × 2), block
    // alignment (2 bytes) and bits per sample.
    u16(1); // PCM
    u16(1); // mono
    u32(kRate);
    u32(kRate * 2);
    u16(2);
    u16(16);
    data.append("data");
    u32(bytes);
    for (float s : samples)
        u16(uint16_t(int16_t(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f))));
    // A short write counts as failure. Truncate makes sure a rewrite leaves no old tail behind.
    return f.write(data) == data.size();
}

std::vector<float> silence(double seconds)
{
    // Rounded to whole samples: 0.3 s gives 6615 samples.
    return std::vector<float>(size_t(std::lround(seconds * kRate)), 0.0f);
}

// Scales quiet and loud sounds alike, so that the largest absolute sample equals peak. An
// all-silent buffer is left unchanged, because m stays 0.
void normalise(std::vector<float>& s, float peak)
{
    float m = 0;
    for (float v : s)
        m = std::max(m, std::abs(v));
    if (m > 0)
        for (float& v : s)
            v *= peak / m;
}

// A struck chime: a few partials with exponential decay and a short fade-out so it ends at zero.
void addChime(std::vector<float>& out, double start, double freq, double length, double gain)
{
    struct Partial
    {
        double ratio, amp, tau;
    };
    // Each partial is a frequency ratio, an amplitude and a decay time in seconds. The higher
    // partials are quieter and die faster.
    const Partial partials[] = {{1.0, 1.0, 0.32}, {2.0, 0.32, 0.16}, {3.0, 0.12, 0.09}, {4.16, 0.06, 0.05}};
    const size_t first = size_t(start * kRate);
    const size_t n = size_t(length * kRate);
    // Samples past the end of out are dropped, so a note that runs over is cut off rather than
    // written out of range.
    for (size_t i = 0; i < n && first + i < out.size(); ++i) {
        const double t = double(i) / kRate;
        // A 4 ms linear attack. tail falls to zero over the last 80 ms, or over the whole note if
        // it is shorter than that.
        const double attack = std::min(1.0, t / 0.004);
        const double tail = std::min(1.0, (length - t) / 0.08);
        double v = 0;
        for (const Partial& pt : partials)
            v += pt.amp * std::exp(-t / pt.tau) * std::sin(2 * M_PI * freq * pt.ratio * t);
        // Samples are added, so overlapping notes mix; the caller normalises afterwards.
        out[first + i] += float(gain * attack * tail * v);
    }
}

// A sine tone with raised-cosine edges.
void addTone(std::vector<float>& out, double start, double freq, double length, double gain)
{
    const size_t first = size_t(start * kRate);
    const size_t n = size_t(length * kRate);
    // 12 ms raised-cosine fades: at t = 6 ms the envelope is 0.5.
    const double edge = 0.012;
    for (size_t i = 0; i < n && first + i < out.size(); ++i) {
        const double t = double(i) / kRate;
        double env = 1;
        if (t < edge)
            env = 0.5 - 0.5 * std::cos(M_PI * t / edge);
        else if (length - t < edge)
            env = 0.5 - 0.5 * std::cos(M_PI * (length - t) / edge);
        // A second harmonic at 0.15 of the fundamental's level.
        const double v = std::sin(2 * M_PI * freq * t) + 0.15 * std::sin(4 * M_PI * freq * t);
        out[first + i] += float(gain * env * v);
    }
}

// Two chime strokes (G5, then E5) and a pause; 2 s in all, so that looping gives an even ring.
std::vector<float> ringSound()
{
    // The second stroke runs from 0.45 s to 1.45 s, overlapping the first. The last 0.55 s is
    // silence before the loop repeats.
    std::vector<float> s = silence(2.0);
    addChime(s, 0.00, 783.99, 0.80, 1.0);
    addChime(s, 0.45, 659.25, 1.00, 0.95);
    normalise(s, 0.6f);
    return s;
}

// Two short rising beeps confirming that a lock has opened.
std::vector<float> confirmSound()
{
    std::vector<float> s = silence(0.6);
    // The first beep lasts 20 to 180 ms and the second 240 to 540 ms; the rest of the 0.6 s is
    // silent.
    addTone(s, 0.02, 880.0, 0.16, 1.0);
    addTone(s, 0.24, 1318.5, 0.30, 1.0);
    normalise(s, 0.5f);
    return s;
}

// A shutter: two band-limited clicks (blades opening, then closing) with a little body thump.
std::vector<float> shutterSound()
{
    std::vector<float> s = silence(0.3);
    // A fixed-seed xorshift, so the noise, and with it the sound file, is the same on every run.
    uint32_t state = 0x2545f491u;
    auto noise = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Maps the 32-bit state to roughly -1 to 1.
        return float(state) / float(UINT32_MAX) * 2.0f - 1.0f;
    };
    auto click = [&](double start, double gain, double tau, double thumpHz) {
        const size_t first = size_t(start * kRate);
        float low = 0, prev = 0;
        // Each click lasts at most 60 ms (1323 samples) and stops at the end of the buffer.
        for (size_t i = 0; first + i < s.size() && i < size_t(0.06 * kRate); ++i) {
            const double t = double(i) / kRate;
            low += 0.8f * (noise() - low); // take the edge off the hiss
            // Subtracting 0.6 of the previous low-passed value takes out the lowest part of the
            // noise, leaving a band.
            const float band = low - prev * 0.6f;
            prev = low;
            const double env = std::exp(-t / tau);
            const double thump = 0.25 * std::exp(-t / 0.012) * std::sin(2 * M_PI * thumpHz * t);
            s[first + i] += float(gain * (env * band + thump));
        }
    };
    // The two clicks start 100 ms apart; the second is quieter and decays more slowly.
    click(0.005, 1.0, 0.004, 170);
    click(0.105, 0.8, 0.006, 140);
    normalise(s, 0.55f);
    return s;
}

} // namespace skin
