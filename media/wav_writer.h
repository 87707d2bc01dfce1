#pragma once

// A WAV file written while its samples arrive: the header goes out first with sizes of
// zero and is corrected by finish(), so a recording of any length needs no memory for
// its audio. 16-bit PCM, one channel.

#include <QFile>
#include <QString>

#include <cstdint>

class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();  // closes without correcting the header; call finish() to keep the file

    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates (or truncates) `path` and writes the header. Throws std::runtime_error with
    // the system's description.
    void open(const QString& path, int sample_rate);
    // Converts with float_to_pcm16 and writes at once (no buffering, so a full disk is
    // noticed at the chunk that did not fit). Throws std::runtime_error.
    void append(const float* samples, size_t count);
    // Writes the real sizes into the header and closes. Throws std::runtime_error.
    void finish();

    bool is_open() const { return file_.isOpen(); }
    uint64_t samples_written() const { return data_bytes_ / 2; }

private:
    QFile file_;
    uint64_t data_bytes_ = 0;
};
