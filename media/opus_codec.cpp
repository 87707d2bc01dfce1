#include "media/opus_codec.h"

#include <opus/opus.h>

#include <algorithm>
#include <stdexcept>
#include <string>

struct OpusVoiceEncoder::State {
    OpusEncoder* encoder = nullptr;
    // Also runs when the constructor throws, since state_ is already built by then; the pointer
    // may still be null.
    ~State() {
        if (encoder) opus_encoder_destroy(encoder);
    }
};

OpusVoiceEncoder::OpusVoiceEncoder() : state_(std::make_unique<State>()) {
    int error = OPUS_OK;
    state_->encoder = opus_encoder_create(VOICE_SAMPLE_RATE, 1, OPUS_APPLICATION_VOIP, &error);
    if (error != OPUS_OK || !state_->encoder) {
        throw std::runtime_error(std::string("Opus encoder: ") + opus_strerror(error));
    }
    opus_encoder_ctl(state_->encoder, OPUS_SET_BITRATE(bitrate_));
    opus_encoder_ctl(state_->encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    // The band follows the bitrate: super-wideband or more where the link leaves room for
    // it, wideband or narrower as the bitrate steps down.
    opus_encoder_ctl(state_->encoder, OPUS_SET_BANDWIDTH(OPUS_AUTO));
    // Runs on the microphone thread beside the echo stage: a middling complexity costs a
    // fraction of a millisecond per frame.
    opus_encoder_ctl(state_->encoder, OPUS_SET_COMPLEXITY(5));
    // TCP loses nothing; frames are lost only when the sender drops them, and then many
    // in a row, where in-band redundancy would not help.
    opus_encoder_ctl(state_->encoder, OPUS_SET_INBAND_FEC(0));
}

// Defaulted here because unique_ptr can delete State only where its definition is complete.
OpusVoiceEncoder::~OpusVoiceEncoder() = default;

QByteArray OpusVoiceEncoder::encode(std::span<const float> frame) {
    if (frame.size() != static_cast<size_t>(FRAME_SAMPLES)) return {};
    unsigned char out[1500];
    const opus_int32 bytes = opus_encode_float(state_->encoder, frame.data(), FRAME_SAMPLES, out, sizeof out);
    // Negative values are libopus error codes.
    if (bytes <= 0) return {};
    return QByteArray(reinterpret_cast<const char*>(out), bytes);
}

void OpusVoiceEncoder::set_bitrate(int bits_per_s) {
    bits_per_s = std::clamp(bits_per_s, 6000, 510000);
    // Compared after clamping, so asking for 1000 twice stores 6000 and makes one libopus call at
    // most.
    if (bits_per_s == bitrate_) return;
    bitrate_ = bits_per_s;
    opus_encoder_ctl(state_->encoder, OPUS_SET_BITRATE(bitrate_));
}

struct OpusVoiceDecoder::State {
    OpusDecoder* decoder = nullptr;
    ~State() {
        if (decoder) opus_decoder_destroy(decoder);
    }
};

OpusVoiceDecoder::OpusVoiceDecoder() : state_(std::make_unique<State>()) {
    int error = OPUS_OK;
    state_->decoder = opus_decoder_create(VOICE_SAMPLE_RATE, 1, &error);
    if (error != OPUS_OK || !state_->decoder) {
        throw std::runtime_error(std::string("Opus decoder: ") + opus_strerror(error));
    }
}

OpusVoiceDecoder::~OpusVoiceDecoder() = default;

std::vector<float> OpusVoiceDecoder::decode(QByteArrayView packet) {
    // An empty packet must not reach libopus, which would take zero length as a lost packet and
    // make up sound.
    if (packet.isEmpty() || packet.size() > 1275) return {};
    // A packet holds at most 120 ms.
    std::vector<float> out(static_cast<size_t>(VOICE_SAMPLE_RATE * 120 / 1000));
    const int samples = opus_decode_float(state_->decoder, reinterpret_cast<const unsigned char*>(packet.data()),
                                          static_cast<opus_int32>(packet.size()), out.data(),
                                          static_cast<int>(out.size()), 0);
    if (samples <= 0) return {};
    // The buffer has room for 1920 samples; a 20 ms packet fills 320 and the rest is cut off.
    out.resize(static_cast<size_t>(samples));
    return out;
}

std::vector<float> OpusVoiceDecoder::conceal(int samples) {
    // Keeps the length within 40..1920 samples (2.5 to 120 ms). libopus also wants a multiple of
    // 2.5 ms here, so 100 samples would give an empty result.
    samples = std::clamp(samples, VOICE_SAMPLE_RATE / 400, VOICE_SAMPLE_RATE * 120 / 1000);
    std::vector<float> out(static_cast<size_t>(samples));
    // Null data with zero length tells libopus the packet was lost; this moves the decoder's state
    // on as a real packet would.
    const int made = opus_decode_float(state_->decoder, nullptr, 0, out.data(), samples, 0);
    if (made <= 0) return {};
    out.resize(static_cast<size_t>(made));
    return out;
}
