// The microphone's echo, noise and gain stage (VoiceProcessor) on a real echo path: the
// far end's speech is played by a PortAudio output stream into B's speaker sink,
// PulseAudio's module-loopback carries the speaker's monitor into B's microphone sink
// (with delay and attenuation, as a room would), a second output stream plays B's own
// talker and noise into the same sink, and a PortAudio input stream on the sink's monitor
// captures the mixture and runs it through the stage. The far-end reference is taken in
// the output callback, exactly what it hands to the device, time-stamped.
//
// The run (about 32 s):
//   0–8 s    far end talks alone        → echo return loss enhancement after 2 s
//   8–12 s   B talks alone              → reference for B's speech
//   12–16 s  both talk, same sentence   → B's speech lost while both talk
//   16–32 s  B talks with pauses, white noise at −30 dBFS under all → noise in the pauses
//            from 22 s on (the suppressor learns a new noise over a few seconds)
// Both the raw microphone (what is sent with the stage off) and the stage's output are
// kept, so the figures with the stage on and off come from the same run.
//
// Needs the test PulseAudio daemon:
//   source scripts/audio_test_env.sh && start_test_pulseaudio
//   build/test/bench/bench_echo [--delay-ms 40] [--loss-db 9]
//     [--suppression low|moderate|high] [--short-filter] [--reported-delay]
// The last three set the canceller up otherwise than calls do, to compare.

#include "bench/echo_script.h"
#include "media/voice_format.h"
#include "media/voice_processor.h"
#include "platform/portaudio_stream.h"
#include "tests/support/audio_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/speech_signal.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>

using speech_signal::level_dbfs;
using Clock = VoiceProcessor::Clock;

namespace {

constexpr int RATE = VOICE_SAMPLE_RATE;
constexpr unsigned long CAPTURE_PERIOD = voice_samples_in_ms(20);
constexpr unsigned long OUTPUT_PERIOD = voice_samples_in_ms(10);
constexpr double RUN_SECONDS = 32.0;

size_t at_s(double seconds) { return static_cast<size_t>(seconds * RATE); }

Clock::time_point steady_from_stream(double stream_time, double stream_now) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(stream_time - stream_now));
}

// One output stream playing a prepared signal; past its end it plays silence.
struct Player {
    const std::vector<float>* signal = nullptr;
    std::atomic<size_t> position{0};
    VoiceProcessor* far_end_of = nullptr;       // hands what it plays to the stage
    std::atomic<double> reported_ahead_s{0.0};  // outputBufferDacTime − currentTime, last callback

    static int callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                        PaStreamCallbackFlags, void* user) {
        auto* self = static_cast<Player*>(user);
        auto* out = static_cast<float*>(output);
        const size_t pos = self->position.load(std::memory_order_relaxed);
        for (unsigned long i = 0; i < frames; ++i) {
            out[i] = pos + i < self->signal->size() ? (*self->signal)[pos + i] : 0.0f;
        }
        self->position.store(pos + frames, std::memory_order_relaxed);
        self->reported_ahead_s.store(time->outputBufferDacTime - time->currentTime, std::memory_order_relaxed);
        if (self->far_end_of) {
            self->far_end_of->push_far_end(out, frames,
                                           steady_from_stream(time->outputBufferDacTime, time->currentTime));
        }
        return paContinue;
    }
};

// The capture stream: keeps the raw microphone and the stage's output.
struct Capturer {
    VoiceProcessor* stage = nullptr;
    std::vector<float> raw;
    std::vector<float> processed;
    std::atomic<size_t> filled{0};
    std::vector<float> scratch;
    long long calls = 0;
    std::atomic<double> reported_behind_s{0.0};  // currentTime − inputBufferAdcTime, last callback

    static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                        PaStreamCallbackFlags, void* user) {
        auto* self = static_cast<Capturer*>(user);
        const auto* in = static_cast<const float*>(input);
        const size_t pos = self->filled.load(std::memory_order_relaxed);
        if (pos + frames > self->raw.size()) return paContinue;
        std::copy(in, in + frames, self->raw.begin() + static_cast<std::ptrdiff_t>(pos));
        std::copy(in, in + frames, self->processed.begin() + static_cast<std::ptrdiff_t>(pos));
        self->stage->process_capture(self->processed.data() + pos, frames,
                                     steady_from_stream(time->inputBufferAdcTime, time->currentTime));
        ++self->calls;
        self->reported_behind_s.store(time->currentTime - time->inputBufferAdcTime, std::memory_order_relaxed);
        self->filled.store(pos + frames, std::memory_order_release);
        return paContinue;
    }
};

std::optional<int> find_device(const char* name, bool input) {
    for (int i = 0; i < Pa_GetDeviceCount(); ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (!info || std::string(info->name) != name) continue;
        if ((input ? info->maxInputChannels : info->maxOutputChannels) > 0) return i;
    }
    return std::nullopt;
}

PaStreamParameters params(int device) {
    PaStreamParameters p{};
    p.device = device;
    p.channelCount = 1;
    p.sampleFormat = paFloat32;
    p.suggestedLatency = 0.04;
    return p;
}

std::optional<QByteArray> pactl(const QStringList& args) {
    QStringList command{QStringLiteral("pactl")};
    command += args;
    return testing_support::run_command(command);
}

int load_module(const QStringList& args) {
    const auto out = pactl(QStringList{QStringLiteral("load-module")} + args);
    bool ok = false;
    const int module = out ? QString::fromUtf8(*out).trimmed().toInt(&ok) : -1;
    return ok ? module : -1;
}

// The sink input a module created ("Sink Input #N" … "Owner Module: M" in pactl's listing).
std::optional<QString> sink_input_of(int module) {
    const auto out = pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")});
    if (!out) return std::nullopt;
    QString current;
    for (const QString& line : QString::fromUtf8(*out).split(QLatin1Char('\n'))) {
        const QString t = line.trimmed();
        if (t.startsWith(QStringLiteral("Sink Input #"))) current = t.mid(12);
        if (t == QStringLiteral("Owner Module: %1").arg(module)) return current;
    }
    return std::nullopt;
}

// The lag (0..max_lag samples) at which `b` matches `a` best over a ∈ [from, to).
size_t best_lag(const std::vector<float>& a, const std::vector<float>& b, size_t from, size_t to, size_t max_lag) {
    size_t best = 0;
    double best_cross = -1e30;
    for (size_t lag = 0; lag <= max_lag; ++lag) {
        double cross = 0.0;
        for (size_t i = from; i < to && i + lag < b.size(); ++i) cross += double(a[i]) * b[i + lag];
        if (cross > best_cross) best_cross = cross, best = lag;
    }
    return best;
}

// Least-squares gain of `ref` (shifted by lag) in `signal` over [from, to).
double gain_of(const std::vector<float>& ref, const std::vector<float>& signal, size_t lag, size_t from, size_t to) {
    double cross = 0.0, power = 0.0;
    for (size_t i = from; i < to && i + lag < signal.size(); ++i) {
        cross += double(ref[i]) * signal[i + lag];
        power += double(ref[i]) * ref[i];
    }
    return power > 0.0 ? cross / power : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    int loop_delay_ms = 40;
    double loop_loss_db = 9.0;
    bool verbose = false;
    EchoTuning tuning;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--verbose") verbose = true;
        if (arg == "--short-filter") tuning.extended_filter = false;
        if (arg == "--reported-delay") tuning.delay_agnostic = false;
        if (i + 1 >= argc) continue;
        if (arg == "--delay-ms") loop_delay_ms = std::atoi(argv[i + 1]);
        if (arg == "--loss-db") loop_loss_db = std::atof(argv[i + 1]);
        if (arg == "--suppression") {
            const std::string level = argv[i + 1];
            if (level == "low")
                tuning.suppression = EchoTuning::Suppression::Low;
            else if (level == "high")
                tuning.suppression = EchoTuning::Suppression::High;
            else if (level == "moderate")
                tuning.suppression = EchoTuning::Suppression::Moderate;
            else {
                std::fprintf(stderr, "--suppression: low, moderate or high\n");
                return 2;
            }
        }
    }
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/vostrel-echo-XXXXXX"));
    qputenv("HOME", home.path().toUtf8());
    QCoreApplication app(argc, argv);

    if (const QString problem = audio_test::daemon_problem(); !problem.isEmpty()) {
        std::fprintf(stderr, "%s\n", problem.toLocal8Bit().constData());
        return 1;
    }

    QString problem;
    echo_script::Script script = echo_script::make(RUN_SECONDS, &problem);
    if (script.far.empty()) {
        std::fprintf(stderr, "no speech: %s\n", problem.toLocal8Bit().constData());
        return 1;
    }
    const size_t total = script.far.size();
    std::vector<float>& far = script.far;
    std::vector<float>& talk = script.talk;
    std::vector<float>& near_ref = script.near_ref;

    // Sinks and the loop: B's speaker → (delay, attenuation) → B's microphone.
    const QString prefix = QStringLiteral("vostrel_echo_%1").arg(QCoreApplication::applicationPid());
    const QString mic_sink = prefix + QStringLiteral("_mic"), spk_sink = prefix + QStringLiteral("_spk");
    std::vector<int> modules;
    struct Unload {
        std::vector<int>& modules;
        ~Unload() {
            for (auto it = modules.rbegin(); it != modules.rend(); ++it) audio_test::unload_module(*it);
        }
    } unload{modules};
    for (const QString& sink : {mic_sink, spk_sink}) {
        const int m = load_module({QStringLiteral("module-null-sink"), QStringLiteral("sink_name=") + sink,
                                   QStringLiteral("rate=%1").arg(RATE), QStringLiteral("channels=1")});
        if (m < 0) {
            std::fprintf(stderr, "could not load a null sink\n");
            return 1;
        }
        modules.push_back(m);
    }
    const int loop =
        load_module({QStringLiteral("module-loopback"), QStringLiteral("source=") + spk_sink + ".monitor",
                     QStringLiteral("sink=") + mic_sink, QStringLiteral("latency_msec=%1").arg(loop_delay_ms),
                     QStringLiteral("source_dont_move=true"), QStringLiteral("sink_dont_move=true")});
    if (loop < 0) {
        std::fprintf(stderr, "could not load module-loopback\n");
        return 1;
    }
    modules.push_back(loop);
    std::optional<QString> loop_input;
    for (int i = 0; i < 50 && !loop_input; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
        loop_input = sink_input_of(loop);
    }
    if (!loop_input || !pactl({QStringLiteral("set-sink-input-volume"), *loop_input,
                               QString::number(std::pow(10.0, -loop_loss_db / 20.0), 'f', 4)})) {
        std::fprintf(stderr, "could not turn the loop down\n");
        return 1;
    }

    QFile asoundrc(home.path() + QStringLiteral("/.asoundrc"));
    if (!asoundrc.open(QIODevice::WriteOnly)) return 1;
    asoundrc.write(QStringLiteral("pcm.echo_mic { type pulse device \"%1.monitor\" hint { show on } }\n"
                                  "pcm.echo_spk { type pulse device \"%2\" hint { show on } }\n"
                                  "pcm.echo_talk { type pulse device \"%1\" hint { show on } }\n")
                       .arg(mic_sink, spk_sink)
                       .toUtf8());
    asoundrc.close();

    VoiceProcessor stage(VoiceSettings{}, tuning);
    std::printf("canceller: %s suppression, %s filter, %s\n",
                tuning.suppression == EchoTuning::Suppression::Low    ? "low"
                : tuning.suppression == EchoTuning::Suppression::High ? "high"
                                                                      : "moderate",
                tuning.extended_filter ? "extended" : "short",
                tuning.delay_agnostic ? "delay found by the canceller" : "delay from the reported latencies");
    Player far_player, talker;
    far_player.signal = &far;
    far_player.far_end_of = &stage;
    talker.signal = &talk;
    Capturer capture;
    capture.stage = &stage;
    capture.raw.assign(total + at_s(3), 0.0f);
    capture.processed = capture.raw;

    try {
        PortAudioSession session;
        const auto mic = find_device("echo_mic", true);
        const auto spk = find_device("echo_spk", false);
        const auto talk_dev = find_device("echo_talk", false);
        if (!mic || !spk || !talk_dev) {
            std::fprintf(stderr, "PortAudio does not list the bench's devices (echo_mic, echo_spk, echo_talk)\n");
            return 1;
        }
        const PaStreamParameters in = params(*mic), out_far = params(*spk), out_talk = params(*talk_dev);
        PaStreamPtr input = open_started_stream(&in, nullptr, RATE, CAPTURE_PERIOD, &Capturer::callback, &capture);
        PaStreamPtr talk_stream =
            open_started_stream(nullptr, &out_talk, RATE, OUTPUT_PERIOD, &Player::callback, &talker);
        PaStreamPtr far_stream =
            open_started_stream(nullptr, &out_far, RATE, OUTPUT_PERIOD, &Player::callback, &far_player);
        const PaStreamInfo* in_info = Pa_GetStreamInfo(input.get());
        const PaStreamInfo* out_info = Pa_GetStreamInfo(far_stream.get());
        std::printf("loop: %d ms, −%.1f dB; input latency %.1f ms, output latency %.1f ms\n", loop_delay_ms,
                    loop_loss_db, in_info ? in_info->inputLatency * 1000 : -1.0,
                    out_info ? out_info->outputLatency * 1000 : -1.0);
        std::vector<double> erle_reported;
        while (far_player.position.load() < total + at_s(1)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const double t = double(far_player.position.load()) / RATE;
            if (t > 4.0 && t < 8.0) {
                if (auto e = stage.erle_db()) erle_reported.push_back(*e);
            }
        }
        far_stream.reset();
        talk_stream.reset();
        input.reset();
        std::sort(erle_reported.begin(), erle_reported.end());
        if (!erle_reported.empty()) {
            std::printf("echo figure the canceller reports (4–8 s, median): %.1f dB\n",
                        erle_reported[erle_reported.size() / 2]);
        }
    } catch (const PortAudioError& e) {
        std::fprintf(stderr, "PortAudio: %s\n", e.what());
        return 1;
    }

    const size_t captured = capture.filled.load();
    std::vector<float>& raw = capture.raw;
    std::vector<float>& processed = capture.processed;
    // Where the player's timeline lies in the capture: B's own talk reaches the microphone
    // directly (no loop), so align on it.
    const size_t talk_lag = best_lag(near_ref, raw, at_s(8), at_s(12), at_s(1.0));
    const size_t stage_lag = best_lag(raw, processed, talk_lag + at_s(8), talk_lag + at_s(12), 200);
    std::printf("captured %.1f s; B's talk arrives %.1f ms after the timeline, the stage adds %.1f ms\n",
                double(captured) / RATE, talk_lag * 1000.0 / RATE, stage_lag * 1000.0 / RATE);
    const auto span = [&](double from_s, double to_s) {
        return std::pair{talk_lag + at_s(from_s), std::min(captured, talk_lag + at_s(to_s))};
    };

    // Echo: 2–8 s, far end alone.
    const auto [e0, e1] = span(2.3, 7.8);
    const double far_level = level_dbfs(far, at_s(2.3), at_s(7.8));
    const double echo_off = level_dbfs(raw, e0, e1);
    const double echo_on = level_dbfs(processed, e0, e1);
    std::printf("\nA's speech %.1f dBFS comes back to A at %.1f dBFS with the stage off, %.1f dBFS with it on\n",
                far_level, echo_off, echo_on);
    std::printf("echo return loss enhancement after 2 s: on %.1f dB, off 0.0 dB   (goal ≥ 25 dB)\n",
                echo_off - echo_on);
    std::vector<double> windows;
    for (size_t w = e0; w + at_s(0.5) <= e1; w += at_s(0.5)) {
        windows.push_back(level_dbfs(raw, w, w + at_s(0.5)) - level_dbfs(processed, w, w + at_s(0.5)));
    }
    std::sort(windows.begin(), windows.end());
    if (!windows.empty()) {
        std::printf("  per half second: worst %.1f dB, median %.1f dB\n", windows.front(), windows[windows.size() / 2]);
    }

    // Double talk: B's sentence alone (8–12 s) against the same sentence with A talking
    // (12–16 s); the part of the output that is B's speech, by least squares.
    // Each segment is aligned on its own: a capture overrun on a busy machine shifts the
    // rest of the recording against the players' timeline.
    const size_t lag_alone = best_lag(near_ref, raw, at_s(8.1), at_s(11.9), at_s(1.5));
    const size_t lag_both = best_lag(near_ref, raw, at_s(12.1), at_s(15.9), at_s(1.5));
    const double alone_on = gain_of(near_ref, processed, lag_alone + stage_lag, at_s(8.1), at_s(11.9));
    const double both_on = gain_of(near_ref, processed, lag_both + stage_lag, at_s(12.1), at_s(15.9));
    const double alone_off = gain_of(near_ref, raw, lag_alone, at_s(8.1), at_s(11.9));
    const double both_off = gain_of(near_ref, raw, lag_both, at_s(12.1), at_s(15.9));
    const auto [b0, b1] = std::pair{lag_alone + at_s(8.1), lag_alone + at_s(11.9)};
    const auto [d0, d1] = std::pair{lag_both + at_s(12.1), lag_both + at_s(15.9)};
    std::printf(
        "\ndouble talk: B's speech loses %.1f dB while both talk with the stage on (%.1f dB off)   "
        "(goal ≤ 3 dB)\n",
        20.0 * std::log10(alone_on / std::max(both_on, 1e-9)), 20.0 * std::log10(alone_off / std::max(both_off, 1e-9)));
    std::printf("  B alone: level %.1f dBFS in, %.1f dBFS out; both: %.1f dBFS in, %.1f dBFS out\n",
                level_dbfs(raw, b0, b1), level_dbfs(processed, b0 + stage_lag, b1 + stage_lag), level_dbfs(raw, d0, d1),
                level_dbfs(processed, d0 + stage_lag, d1 + stage_lag));

    // Noise: the pauses between B's sentences from 22 s on (not the first 300 ms of each,
    // nor the 200 ms before speech), with white noise at −30 dBFS throughout.
    double noise_in = 0.0, noise_out = 0.0;
    size_t noise_samples = 0;
    for (size_t i = at_s(22); i + at_s(0.2) < total && i + talk_lag < captured; ++i) {
        bool quiet = true;
        for (size_t k = 0; k < at_s(0.3) && quiet; k += 80) {
            if (i >= k && std::abs(near_ref[i - k]) > 1e-4f) quiet = false;
            if (std::abs(near_ref[std::min(total - 1, i + k * 2 / 3)]) > 1e-4f) quiet = false;
        }
        if (!quiet) continue;
        const size_t j = i + talk_lag;
        noise_in += double(raw[j]) * raw[j];
        noise_out += double(processed[j]) * processed[j];
        ++noise_samples;
    }
    if (noise_samples > 0) {
        std::printf("\nnoise in pauses (%.1f s): %.1f dBFS in, %.1f dBFS out: lowered %.1f dB   (goal ≥ 10 dB)\n",
                    double(noise_samples) / RATE, speech_signal::db(noise_in / noise_samples),
                    speech_signal::db(noise_out / noise_samples), speech_signal::db(noise_in / noise_out));
    }

    if (verbose) {
        std::printf("\nlevels per half second (timeline s: raw dBFS, processed dBFS):\n");
        for (double t = 0.0; t + 0.5 <= RUN_SECONDS; t += 0.5) {
            const auto [w0, w1] = span(t, t + 0.5);
            std::printf("  %5.1f: %6.1f %6.1f%s\n", t, level_dbfs(raw, w0, w1), level_dbfs(processed, w0, w1),
                        level_dbfs(near_ref, at_s(t), at_s(t + 0.5)) > -60 ? "  B talks" : "");
        }
    }

    const VoiceProcessor::Cost cost = stage.cost();
    const double per_frame_us = cost.frames ? cost.cpu_ns / 1000.0 / cost.frames : 0.0;
    std::printf(
        "\nCPU of the stage: %.1f µs per 10 ms frame, %.1f µs per capture call (%lld calls) = %.2f %% of a "
        "core   (goal < 2 %%)\n",
        per_frame_us, capture.calls ? cost.cpu_ns / 1000.0 / capture.calls : 0.0, capture.calls,
        per_frame_us / 10000.0 * 100.0);
    std::printf(
        "far-end frames dropped: %lld; time stamps: output %.1f ms ahead, input %.1f ms behind; delay "
        "passed to the canceller at the end: %d ms\n",
        cost.far_dropped, far_player.reported_ahead_s.load() * 1000.0, capture.reported_behind_s.load() * 1000.0,
        stage.last_delay_ms());
    return 0;
}
