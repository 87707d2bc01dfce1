#include "media/wav_writer.h"

#include "media/recording.h"

#include <QByteArray>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace {

constexpr qint64 WAV_HEADER_BYTES = 44;
constexpr qint64 RIFF_SIZE_AT = 4;
constexpr qint64 DATA_SIZE_AT = 40;

void put_le(QByteArray& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.append(static_cast<char>((v >> (8 * i)) & 0xFF));
}

QByteArray header(int sample_rate, uint32_t data_bytes) {
    QByteArray out;
    out.reserve(WAV_HEADER_BYTES);
    out.append("RIFF");
    put_le(out, 36 + data_bytes, 4);
    out.append("WAVEfmt ");
    put_le(out, 16, 4);                                      // fmt chunk size
    put_le(out, 1, 2);                                       // PCM
    put_le(out, 1, 2);                                       // one channel
    put_le(out, static_cast<uint32_t>(sample_rate), 4);      // frames per second
    put_le(out, static_cast<uint32_t>(sample_rate) * 2, 4);  // bytes per second
    put_le(out, 2, 2);                                       // bytes per frame
    put_le(out, 16, 2);                                      // bits per sample
    out.append("data");
    put_le(out, data_bytes, 4);
    return out;
}

}  // namespace

WavWriter::~WavWriter() { file_.close(); }

void WavWriter::open(const QString& path, int sample_rate) {
    file_.close();
    data_bytes_ = 0;
    file_.setFileName(path);
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        throw std::runtime_error(file_.errorString().toStdString());
    }
    const QByteArray head = header(sample_rate, 0);
    if (file_.write(head) != head.size()) {
        const std::string error = file_.errorString().toStdString();
        file_.close();
        throw std::runtime_error(error);
    }
}

void WavWriter::append(const float* samples, size_t count) {
    if (!file_.isOpen()) throw std::runtime_error("the WAV file is not open");
    if (count == 0) return;
    QByteArray out;
    out.reserve(static_cast<qsizetype>(count * 2));
    for (size_t i = 0; i < count; ++i) put_le(out, static_cast<uint16_t>(float_to_pcm16(samples[i])), 2);
    const qint64 written = file_.write(out);
    if (written != out.size()) {
        // A partial write leaves a torn sample behind; step back to the last whole one so
        // that the file stays valid up to what was written.
        if (written > 0) data_bytes_ += static_cast<uint64_t>(written) & ~uint64_t{1};
        throw std::runtime_error(file_.errorString().toStdString());
    }
    data_bytes_ += static_cast<uint64_t>(out.size());
}

void WavWriter::finish() {
    if (!file_.isOpen()) return;
    // A RIFF size field has 32 bits: past that (12 hours at 48 kHz) the sizes saturate
    // and players read up to the end of the file.
    const uint64_t limit = std::numeric_limits<uint32_t>::max() - 36;
    const uint32_t data_bytes = static_cast<uint32_t>(std::min(data_bytes_, limit));
    QByteArray riff_size, data_size;
    put_le(riff_size, 36 + data_bytes, 4);
    put_le(data_size, data_bytes, 4);
    const bool ok = file_.resize(WAV_HEADER_BYTES + static_cast<qint64>(data_bytes_)) && file_.seek(RIFF_SIZE_AT) &&
                    file_.write(riff_size) == 4 && file_.seek(DATA_SIZE_AT) && file_.write(data_size) == 4;
    const std::string error = ok ? std::string() : file_.errorString().toStdString();
    file_.close();
    if (!ok) throw std::runtime_error(error);
}
