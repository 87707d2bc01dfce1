// The catalogue's device tests. Each runs on the GUI thread and blocks it while it
// opens the camera, records half a second or plays the 0.3 s tone. No failure leaves a
// test: it becomes a false flag carrying the failure's own text.

#include "devices/camera_source.h"
#include "devices/hardware_manager.h"
#include "platform/portaudio_session.h"

#include <opencv2/core/mat.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <numbers>
#include <vector>

namespace {

constexpr double TEST_SAMPLE_RATE = 44100.0;
constexpr unsigned long MIC_TEST_FRAMES = 22050;  // half a second
constexpr unsigned long BEEP_FRAMES = 13230;      // 0.3 s
constexpr double BEEP_SECONDS = 0.3;
constexpr double BEEP_HZ = 440.0;
constexpr double BEEP_AMPLITUDE = 0.3;

struct StreamCloser {
    void operator()(PaStream* stream) const { Pa_CloseStream(stream); }
};
using StreamHandle = std::unique_ptr<PaStream, StreamCloser>;

// A blocking mono float stream on the default input (channels_in 1) or output.
StreamHandle open_default_stream(int channels_in, int channels_out) {
    PaStream* raw = nullptr;
    pa_check(Pa_OpenDefaultStream(&raw, channels_in, channels_out, paFloat32, TEST_SAMPLE_RATE,
                                  paFramesPerBufferUnspecified, nullptr, nullptr));
    return StreamHandle(raw);
}

// Over- and underflows lose a little audio but do not fail a test.
void check_transfer(PaError rc) {
    if (rc == paInputOverflowed || rc == paOutputUnderflowed) return;
    pa_check(rc);
}

std::pair<bool, QString> failure(const std::exception& e) { return {false, QString::fromUtf8(e.what())}; }
std::pair<bool, QString> unknown_failure() { return {false, QStringLiteral("Unknown error")}; }

// Sample k of the test tone is taken at t = k × 0.3 / 13229 s, so that the times run
// from 0 to exactly 0.3 inclusive.
std::vector<float> test_beep_samples() {
    std::vector<float> tone(BEEP_FRAMES);
    for (unsigned long k = 0; k < BEEP_FRAMES; ++k) {
        const double t = static_cast<double>(k) * BEEP_SECONDS / static_cast<double>(BEEP_FRAMES - 1);
        tone[k] = static_cast<float>(BEEP_AMPLITUDE * std::sin(2.0 * std::numbers::pi * BEEP_HZ * t));
    }
    return tone;
}

}  // namespace

std::pair<bool, QString> HardwareManager::test_camera() {
    if (selected_camera == NO_CAMERA) return {false, QStringLiteral("No camera selected")};
    const std::optional<int> index = parse_camera_index(selected_camera);
    if (!index) return {false, QStringLiteral("Unknown")};
    try {
        // Always the automatic backend here, whatever detection and calls use.
        auto capture = open_camera(*index, cv::CAP_ANY);
        if (!capture->isOpened()) {
            capture->release();
            return {false, QStringLiteral("Unknown")};
        }
        cv::Mat frame;
        const bool got = capture->read(frame) && !frame.empty();
        capture->release();
        if (got) return {true, QStringLiteral("Camera OK")};
        return {false, QStringLiteral("Capture failed")};
    } catch (const std::exception& e) {
        return failure(e);
    } catch (...) {
        return unknown_failure();
    }
}

std::pair<bool, QString> HardwareManager::test_microphone() {
    if (selected_mic == NO_MICROPHONE) return {false, QStringLiteral("No microphone selected")};
    try {
        // The selection only decides whether the test runs: the recording is always
        // taken from the system's default input.
        PortAudioSession session;
        StreamHandle stream = open_default_stream(1, 0);
        std::vector<float> samples(MIC_TEST_FRAMES, 0.0f);
        pa_check(Pa_StartStream(stream.get()));
        check_transfer(Pa_ReadStream(stream.get(), samples.data(), MIC_TEST_FRAMES));
        pa_check(Pa_StopStream(stream.get()));
        stream.reset();

        double sum = 0.0;
        for (float s : samples) sum += std::fabs(static_cast<double>(s));
        const double level = sum / static_cast<double>(samples.size());
        return {true, QStringLiteral("Mic OK (avg level: %1)").arg(level, 0, 'f', 5)};
    } catch (const std::exception& e) {
        return failure(e);
    } catch (...) {
        return unknown_failure();
    }
}

std::pair<bool, QString> HardwareManager::test_speaker() {
    if (selected_speaker == NO_SPEAKER) return {false, QStringLiteral("No speaker selected")};
    try {
        // As with the microphone, the tone goes to the system's default output.
        const std::vector<float> tone = test_beep_samples();
        PortAudioSession session;
        StreamHandle stream = open_default_stream(0, 1);
        pa_check(Pa_StartStream(stream.get()));
        check_transfer(Pa_WriteStream(stream.get(), tone.data(), BEEP_FRAMES));
        // Stopping should wait until everything written has been played, but through
        // ALSA's PulseAudio plugin it drops what is still buffered, up to about twice the
        // output latency. A tail of silence that long makes sure the whole tone is heard.
        const PaStreamInfo* info = Pa_GetStreamInfo(stream.get());
        const double latency = info ? info->outputLatency : 0.0;
        const std::vector<float> tail(static_cast<size_t>(std::max(2.0 * latency, 0.1) * TEST_SAMPLE_RATE), 0.0f);
        check_transfer(Pa_WriteStream(stream.get(), tail.data(), static_cast<unsigned long>(tail.size())));
        pa_check(Pa_StopStream(stream.get()));
        return {true, QStringLiteral("Beep played!")};
    } catch (const std::exception& e) {
        return failure(e);
    } catch (...) {
        return unknown_failure();
    }
}
