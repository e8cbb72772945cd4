// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <vector>

// The skin's sounds, synthesised: 16-bit PCM, mono, 22050 Hz.
namespace skin {

// Used both as the rate in the WAV header and to turn seconds into sample counts in every
// generator. Changing it keeps durations but changes the sample counts.
constexpr int kRate = 22050;

bool writeWav(const QString& path, const std::vector<float>& samples);
std::vector<float> silence(double seconds);
void normalise(std::vector<float>& s, float peak);
void addChime(std::vector<float>& out, double start, double freq, double length, double gain);
void addTone(std::vector<float>& out, double start, double freq, double length, double gain);
std::vector<float> ringSound();
std::vector<float> confirmSound();
std::vector<float> shutterSound();

} // namespace skin
