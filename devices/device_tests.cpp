// The catalogue's device tests. Each runs on the GUI thread and blocks it while it
// opens the camera, records half a second or plays the 0.3 s tone. No failure leaves a
// test: it becomes a false flag carrying the failure's own text.

#include "devices/hardware_manager.h"
#include "media/voice_format.h"
#include "media/voice_processor.h"
#include "platform/camera_source.h"
#include "platform/portaudio_session.h"

#include <opencv2/core/mat.hpp>
#include <opencv2/videoio.hpp>

#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <numbers>
#include <vector>

namespace {

constexpr double TEST_SAMPLE_RATE = 44100.0;
constexpr unsigned long BEEP_FRAMES = 13230;  // 0.3 s
constexpr double BEEP_SECONDS = 0.3;
constexpr double BEEP_HZ = 440.0;
constexpr double BEEP_AMPLITUDE = 0.3;
// A recording whose mean level stays below one step of 16-bit sound heard nothing: a
// working microphone, even in a quiet room, gives more noise than that.
constexpr double SILENT_LEVEL = 1.0 / 32768.0;

double mean_level(const std::vector<float>& samples) {
    double sum = 0.0;
    for (float s : samples) sum += std::fabs(static_cast<double>(s));
    return samples.empty() ? 0.0 : sum / static_cast<double>(samples.size());
}

struct StreamCloser {
    void operator()(PaStream* stream) const { Pa_CloseStream(stream); }
};
using StreamHandle = std::unique_ptr<PaStream, StreamCloser>;

// A blocking mono float stream on the default input (channels_in 1) or output.
StreamHandle open_default_stream(int channels_in, int channels_out, double rate = TEST_SAMPLE_RATE) {
    PaStream* raw = nullptr;
    pa_check(Pa_OpenDefaultStream(&raw, channels_in, channels_out, paFloat32, rate, paFramesPerBufferUnspecified,
                                  nullptr, nullptr));
    return StreamHandle(raw);
}

// The line the microphone test adds when the recording went through the call's stage.
QString stage_line(const VoiceSettings& on) {
    QStringList parts;
    if (on.echo_cancellation) parts << QStringLiteral("Echo cancellation");
    if (on.noise_suppression) parts << QStringLiteral("noise suppression");
    if (on.auto_gain) parts << QStringLiteral("automatic gain");
    QString text = parts.takeLast();
    if (!parts.isEmpty()) text = QStringLiteral("%1 and %2").arg(parts.join(QStringLiteral(", ")), text);
    return QStringLiteral("%1 %2 applied, as in a call.")
        .arg(text, parts.isEmpty() ? QStringLiteral("was") : QStringLiteral("were"));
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
        // taken from the system's default input. With echo cancellation on, it is taken
        // as a call takes it (at the call's rate) and goes through the same stage, so that the level
        // is what the peer would get.
        std::unique_ptr<VoiceProcessor> stage;
        if (voice_settings.echo_cancellation) {
            try {
                stage = std::make_unique<VoiceProcessor>(voice_settings);
            } catch (const std::exception&) {
                // As in a call: without the library the microphone is taken as it is.
            }
        }
        const double rate = stage ? VOICE_SAMPLE_RATE : TEST_SAMPLE_RATE;
        const auto frames = static_cast<unsigned long>(rate / 2.0);  // half a second
        PortAudioSession session;
        StreamHandle stream = open_default_stream(1, 0, rate);
        std::vector<float> samples(frames, 0.0f);
        pa_check(Pa_StartStream(stream.get()));
        check_transfer(Pa_ReadStream(stream.get(), samples.data(), frames));
        pa_check(Pa_StopStream(stream.get()));
        stream.reset();
        // Judged before the stage: noise suppression may lower a quiet room's real sound
        // to almost nothing, which is not silence at the microphone.
        const bool heard_nothing = mean_level(samples) < SILENT_LEVEL;
        // Nothing is played meanwhile: no far end, the delay does not matter.
        if (stage) stage->process_capture(samples.data(), samples.size(), 0);

        QString message = QStringLiteral("Mic OK (avg level: %1)").arg(mean_level(samples), 0, 'f', 5);
        if (heard_nothing) {
            message += QStringLiteral(
                "\nNothing was heard: is the microphone muted, or is another input the system's default?");
        }
        if (stage) message += QLatin1Char('\n') + stage_line(voice_settings);
        return {true, message};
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
