// What each of the call's encoders and decoders costs on its own, per picture and per
// 20 ms of sound, in CPU time on the calling thread: the original form (JPEG pictures,
// 60 ms float blocks brought down to 16 kHz and up again) beside the compressed one (VP8,
// Opus). The pictures are the synthetic camera's moving pattern at 480x360 (or --size),
// one new picture per iteration, so that VP8's rate control sees a moving camera at 15 fps.
// Each figure's "per second" line is what that stage costs a call of 15 pictures and 50
// voice frames a second, as a share of one core. Prints figures; asserts nothing.
//
//   build/<dir>/bench/bench_codec_cost [--size WxH] [Google Benchmark flags]

#include "media/incoming_frame.h"
#include "media/media_encoder.h"
#include "media/media_payload.h"
#include "media/opus_codec.h"
#include "media/picture_scale.h"
#include "media/voice_format.h"
#include "media/voice_resampler.h"
#include "media/vp8_codec.h"
#include "tests/support/synthetic_camera.h"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

int g_width = 480;
int g_height = 360;
constexpr int FPS = 15;
constexpr int VP8_KBPS = 400;
constexpr int JPEG_QUALITY = 55;
constexpr int VOICE_BPS = 32000;
constexpr int PIECE = voice_samples_in_ms(20);

// A few seconds of the camera's pictures, made once: drawing them is not the codecs' cost.
const std::vector<cv::Mat>& pictures() {
    static const std::vector<cv::Mat> made = [] {
        std::vector<cv::Mat> out;
        for (int i = 0; i < 4 * FPS; ++i) out.push_back(synthetic_frame(i, g_width, g_height));
        return out;
    }();
    return made;
}

Vp8EncoderSettings vp8_settings() {
    Vp8EncoderSettings settings;
    settings.width = g_width;
    settings.height = g_height;
    settings.fps = FPS;
    settings.bitrate_kbps = VP8_KBPS;
    return settings;
}

// Speech-like sound: a gliding voiced tone whose level comes and goes, and a little noise.
std::vector<float> voice(int pieces) {
    std::vector<float> out(size_t(pieces) * PIECE);
    uint32_t noise = 1;
    for (size_t i = 0; i < out.size(); ++i) {
        const double t = double(i) / VOICE_SAMPLE_RATE;
        const double pitch = 160 + 60 * std::sin(2 * std::numbers::pi * 2.5 * t);
        noise = noise * 1664525u + 1013904223u;
        out[i] = float(0.3 * std::sin(2 * std::numbers::pi * pitch * t) *
                           (0.55 + 0.45 * std::sin(2 * std::numbers::pi * 3 * t)) +
                       0.01 * (double(noise >> 8) / double(1 << 24) - 0.5));
    }
    return out;
}

// The JPEG inside a picture the call's encoder made (its "V" chunk).
QByteArray jpeg_of(const EncodedPicture& picture) {
    QByteArray jpeg;
    walk_media_payload(picture.payload, [&](char tag, QByteArrayView data) {
        if (tag == 'V') jpeg = data.toByteArray();
    });
    return jpeg;
}

// The share of one core, in per cent, that `per_second` iterations a second take: the
// counter is reported as time / (value × iterations), the time being CPU time.
void report_share(benchmark::State& state, double per_second) {
    state.counters["core_pct"] = benchmark::Counter(
        1.0 / (per_second * 100.0), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_JpegEncode(benchmark::State& state) {
    JpegPictureEncoder jpeg;
    PictureTarget target;
    target.jpeg_quality = JPEG_QUALITY;
    size_t i = 0;
    int64_t bytes = 0;
    double psnr_sum = 0;
    int64_t decoded = 0;
    for (auto _ : state) {
        const cv::Mat& picture = pictures()[i++ % pictures().size()];
        auto encoded = jpeg.encode(picture, target);
        state.PauseTiming();
        if (encoded) {
            bytes += encoded->bytes;
            const cv::Mat back = decode_incoming_frame(jpeg_of(*encoded));
            if (!back.empty()) {
                psnr_sum += cv::PSNR(back, picture);
                ++decoded;
            }
        }
        state.ResumeTiming();
    }
    state.counters["kbit_per_s_at_15fps"] = double(bytes) * 8 * FPS / 1000 / double(state.iterations());
    state.counters["psnr_db"] = decoded > 0 ? psnr_sum / double(decoded) : 0.0;
    report_share(state, FPS);
}

void BM_Vp8Encode(benchmark::State& state) {
    // The encoder itself, so that each picture can also be decoded (outside the timing)
    // and compared with what the camera gave.
    Vp8Encoder vp8;
    const Vp8EncoderSettings settings = vp8_settings();
    Vp8Decoder decoder;
    size_t i = 0;
    int64_t bytes = 0;
    double psnr_sum = 0;
    int64_t decoded = 0;
    for (auto _ : state) {
        const cv::Mat& picture = pictures()[i++ % pictures().size()];
        const std::optional<Vp8Frame> frame = vp8.encode(picture, settings);
        state.PauseTiming();
        if (frame) {
            bytes += frame->data.size();
            const Vp8Decoder::Result result = decoder.decode(frame->data);
            if (result.status == Vp8Decoder::Status::Picture) {
                psnr_sum += cv::PSNR(result.bgr, picture);
                ++decoded;
            }
        }
        state.ResumeTiming();
    }
    state.counters["kbit_per_s_at_15fps"] = double(bytes) * 8 * FPS / 1000 / double(state.iterations());
    state.counters["psnr_db"] = decoded > 0 ? psnr_sum / double(decoded) : 0.0;
    report_share(state, FPS);
}

// The camera's 640x480 picture brought to the 480x360 that a call sends.
void BM_CameraScale(benchmark::State& state) {
    std::vector<cv::Mat> camera;
    for (int i = 0; i < FPS; ++i) camera.push_back(synthetic_frame(i, 640, 480));
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(scaled_picture(camera[i++ % camera.size()], cv::Size(480, 360)));
    report_share(state, FPS);
}

// JPEG decode and the conversion to the image the view paints.
void BM_JpegDecode(benchmark::State& state) {
    JpegPictureEncoder jpeg;
    PictureTarget target;
    target.jpeg_quality = JPEG_QUALITY;
    std::vector<QByteArray> encoded;
    for (const cv::Mat& p : pictures()) {
        if (const auto picture = jpeg.encode(p, target)) encoded.push_back(jpeg_of(*picture));
    }
    size_t i = 0;
    for (auto _ : state) {
        const cv::Mat bgr = decode_incoming_frame(encoded[i++ % encoded.size()]);
        benchmark::DoNotOptimize(rgb_image_of(bgr));
    }
    report_share(state, FPS);
}

// VP8 decode (libvpx, then I420 to BGR) and the conversion to the image the view paints.
// The stream is decoded from its keyframe on, again and again.
void BM_Vp8Decode(benchmark::State& state) {
    Vp8Encoder encoder;
    const Vp8EncoderSettings settings = vp8_settings();
    std::vector<QByteArray> stream;
    for (const cv::Mat& p : pictures()) {
        if (auto frame = encoder.encode(p, settings, stream.empty())) stream.push_back(frame->data);
    }
    Vp8Decoder decoder;
    size_t i = 0;
    for (auto _ : state) {
        const Vp8Decoder::Result result = decoder.decode(stream[i++ % stream.size()]);
        benchmark::DoNotOptimize(rgb_image_of(result.bgr));
    }
    report_share(state, FPS);
}

// A voice encoder fed 20 ms pieces: the original form's (each piece into the 60 ms block,
// brought down to 16 kHz) or Opus.
void run_voice_encoder(benchmark::State& state, VoiceEncoder& encoder) {
    const std::vector<float> sound = voice(150);
    size_t i = 0;
    for (auto _ : state) {
        const std::span piece(sound.data() + (i++ % 150) * PIECE, PIECE);
        benchmark::DoNotOptimize(encoder.encode(piece, VOICE_BPS));
    }
    report_share(state, 50);
}

void BM_FloatBlockEncode(benchmark::State& state) {
    FloatBlockEncoder blocks;
    run_voice_encoder(state, blocks);
}

void BM_OpusEncode(benchmark::State& state) {
    OpusChunkEncoder opus;
    run_voice_encoder(state, opus);
}

// A received original block (60 ms) brought up to the call's rate.
void BM_FloatBlockDecode(benchmark::State& state) {
    std::vector<float> block(ORIGINAL_BLOCK_SAMPLES);
    for (size_t n = 0; n < block.size(); ++n)
        block[n] = float(0.3 * std::sin(2 * std::numbers::pi * 440 * double(n) / 16000));
    const QByteArray chunk(reinterpret_cast<const char*>(block.data()), qsizetype(block.size() * sizeof(float)));
    OriginalBlockDecoder decoder;
    for (auto _ : state) benchmark::DoNotOptimize(decoder.decode(chunk));
    report_share(state, 50.0 / 3);
}

void BM_OpusDecode(benchmark::State& state) {
    const std::vector<float> sound = voice(150);
    OpusVoiceEncoder encoder;
    encoder.set_bitrate(VOICE_BPS);
    std::vector<QByteArray> frames;
    for (int f = 0; f < 150; ++f) frames.push_back(encoder.encode(std::span(sound.data() + size_t(f) * PIECE, PIECE)));
    OpusVoiceDecoder decoder;
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(decoder.decode(frames[i++ % frames.size()]));
    report_share(state, 50);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc &&
            std::sscanf(argv[i + 1], "%dx%d", &g_width, &g_height) == 2) {
            ++i;
            continue;
        }
        rest.push_back(argv[i]);
    }
    int rest_count = int(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    benchmark::RegisterBenchmark("camera_scale_640x480_to_480x360", BM_CameraScale)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("jpeg_encode", BM_JpegEncode)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("vp8_encode", BM_Vp8Encode)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("jpeg_decode_and_view", BM_JpegDecode)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("vp8_decode_and_view", BM_Vp8Decode)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("float_block_encode_per_20ms", BM_FloatBlockEncode)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("opus_encode_per_20ms", BM_OpusEncode)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("float_block_decode_per_60ms", BM_FloatBlockDecode)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("opus_decode_per_20ms", BM_OpusDecode)->Unit(benchmark::kMicrosecond);
    std::printf("picture size %dx%d, VP8 at %d kbit/s, JPEG quality %d, Opus at %d bit/s\n", g_width, g_height,
                VP8_KBPS, JPEG_QUALITY, VOICE_BPS);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
