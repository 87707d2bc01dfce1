#pragma once

// Opus voice, as the call sends it: mono, at the call's rate (the rate the microphone
// stage and the playout buffer work at), 20 ms frames, VoIP mode. The receiving side's decoder
// makes up frames the sender dropped with Opus's own concealment.

#include "media/voice_format.h"

#include <QByteArray>
#include <QByteArrayView>

#include <memory>
#include <span>
#include <vector>

class OpusVoiceEncoder {
public:
    static constexpr int FRAME_SAMPLES = VOICE_SAMPLE_RATE / 50;  // 20 ms
    static constexpr int DEFAULT_BITRATE_BPS = 24000;

    // Throws std::runtime_error when libopus refuses to make the encoder.
    OpusVoiceEncoder();
    ~OpusVoiceEncoder();
    OpusVoiceEncoder(const OpusVoiceEncoder&) = delete;
    OpusVoiceEncoder& operator=(const OpusVoiceEncoder&) = delete;

    // One 20 ms frame (FRAME_SAMPLES floats, -1..1); empty when the frame has another length
    // or the encoder failed.
    QByteArray encode(std::span<const float> frame);
    // Takes effect from the next frame; kept within 6..510 kbit/s.
    void set_bitrate(int bits_per_s);
    int bitrate() const { return bitrate_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    int bitrate_ = DEFAULT_BITRATE_BPS;
};

class OpusVoiceDecoder {
public:
    // Concealment is given for at most this many missing frames in a row; a longer gap is
    // silence that the playout buffer bridges by itself.
    static constexpr int MAX_CONCEALED_FRAMES = 5;

    // Throws std::runtime_error when libopus refuses to make the decoder.
    OpusVoiceDecoder();
    ~OpusVoiceDecoder();
    OpusVoiceDecoder(const OpusVoiceDecoder&) = delete;
    OpusVoiceDecoder& operator=(const OpusVoiceDecoder&) = delete;

    // One received packet: its samples, empty when it is not a valid Opus packet (the
    // decoder stays usable).
    std::vector<float> decode(QByteArrayView packet);
    // The decoder's guess at one lost frame of `samples` samples (its packet loss
    // concealment).
    std::vector<float> conceal(int samples = VOICE_SAMPLE_RATE / 50);

private:
    struct State;
    std::unique_ptr<State> state_;
};
