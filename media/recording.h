#pragma once

// Pieces of recording the peer's stream that need no window: the WAV file and the
// ffmpeg merge.

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// ×32767, fraction dropped toward zero, saturated to −32768 … 32767.
int16_t float_to_pcm16(float sample);

// A RIFF/WAVE file of 16-bit PCM, one channel. Throws std::runtime_error with the
// system's description when the file cannot be written.
void write_wav(const QString& path, const std::vector<float>& samples, int sample_rate);

// "….avi" → "…_merged.mp4".
QString merged_path_for(const QString& avi_path);

struct MergeResult {
    bool ffmpeg_found = false;
    bool timed_out = false;
    int exit_code = -1;
};

// Runs "ffmpeg -y -i AVI -i WAV -c:v copy -c:a aac MERGED" from the search path, its
// output discarded, killed after timeout_ms.
MergeResult run_ffmpeg_merge(const QString& avi, const QString& wav, const QString& merged, int timeout_ms = 30000);
