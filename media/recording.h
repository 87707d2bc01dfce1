#pragma once

// Pieces of recording the peer's stream that need no window: the sample conversion and
// the merged file's name (the files written while recording:
// wav_writer.h, the merge: recording_merge.h).

#include <QString>

#include <cstdint>

// ×32767, fraction dropped toward zero, saturated to −32768 … 32767.
int16_t float_to_pcm16(float sample);

// "….avi" → "…_merged.mp4".
QString merged_path_for(const QString& avi_path);
