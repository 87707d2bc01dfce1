#pragma once

// Pieces of recording the peer's stream that need no window: the sample conversion, a
// whole WAV file at once and the merged file's name (the files written while recording:
// wav_writer.h, the merge: recording_merge.h).

#include <QString>

#include <cstdint>
#include <vector>

// ×32767, fraction dropped toward zero, saturated to −32768 … 32767.
int16_t float_to_pcm16(float sample);

// A RIFF/WAVE file of 16-bit PCM, one channel. Throws std::runtime_error with the
// system's description when the file cannot be written.
void write_wav(const QString& path, const std::vector<float>& samples, int sample_rate);

// "….avi" → "…_merged.mp4".
QString merged_path_for(const QString& avi_path);
