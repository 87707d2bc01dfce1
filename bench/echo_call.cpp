// The microphone stage inside a real call between two windows: B has no headphones, so
// B's speaker sink is looped back into B's microphone sink by PulseAudio's module-loopback
// (a room: delay, attenuation). A's speech goes into A's microphone, B's own speech and
// noise into B's microphone, and A's speaker monitor is recorded: what A hears of its own
// voice is the echo B's stage leaves.
//
// Two calls with the same script, B's stage off in the first and on (the default boxes)
// in the second; A's stage is off in both so that A's voice reaches B unchanged:
//   0–8 s    A talks alone            → echo return loss enhancement after 2 s
//   8–12 s   B talks alone            → reference for B's speech at A
//   12–16 s  both talk, same sentence → B's speech lost while both talk
//   16–32 s  B talks with pauses, white noise at −30 dBFS under all → noise in the pauses
//            from 22 s on
// Every figure compares the same stretch of the two calls; each stretch is found in the
// recording on its own (the playout's delay moves during a call).
//
// Needs the test PulseAudio daemon:
//   source scripts/audio_test_env.sh && start_test_pulseaudio
//   build/test/bench/bench_echo_call [--delay-ms 40] [--loss-db 9]

#include "bench/call_bench.h"
#include "bench/echo_script.h"
#include "call/call.h"
#include "media/voice_processor.h"
#include "tests/support/audio_test_support.h"
#include "tests/support/speech_signal.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <string>

using namespace audio_test;
using speech_signal::level_dbfs;

namespace {

constexpr int RATE = speech_signal::RATE;
constexpr double SCRIPT_SECONDS = 32.0;

size_t at_s(double seconds) { return static_cast<size_t>(seconds * RATE); }

// Four null sinks of this process's own: each window's microphone hears its sink's
// monitor, each window's speaker plays into a sink of its own.
class CallSinks {
public:
    CallSinks() {
        if (problem_ = daemon_problem(); !problem_.isEmpty()) return;
        const QString prefix = QStringLiteral("vostrel_echo_call_%1_").arg(QCoreApplication::applicationPid());
        QString asoundrc;
        for (const QString& name :
             {QStringLiteral("mic_a"), QStringLiteral("spk_a"), QStringLiteral("mic_b"), QStringLiteral("spk_b")}) {
            const QString sink = prefix + name;
            const int module = load_null_sink(sink);
            if (module < 0) {
                problem_ = QStringLiteral("could not load a null sink named ") + sink;
                return;
            }
            modules_.push_back(module);
            const bool mic = name.startsWith(QStringLiteral("mic"));
            asoundrc += QStringLiteral("pcm.%1 { type pulse  device \"%2%3\"  hint { show on } }\n")
                            .arg(pcm(name), sink, mic ? QStringLiteral(".monitor") : QString());
        }
        QFile file(QDir::homePath() + QStringLiteral("/.asoundrc"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            problem_ = QStringLiteral("cannot write ") + file.fileName();
            return;
        }
        file.write(asoundrc.toUtf8());
        prefix_ = prefix;
    }
    ~CallSinks() {
        for (int module : modules_) unload_module(module);
    }
    CallSinks(const CallSinks&) = delete;
    CallSinks& operator=(const CallSinks&) = delete;

    QString problem() const { return problem_; }
    static QString pcm(const QString& name) { return QStringLiteral("vostrel_echo_") + name; }
    QString sink(const QString& name) const { return prefix_ + name; }

private:
    QString problem_;
    QString prefix_;
    std::vector<int> modules_;
};

// Samples in 10 ms.
constexpr size_t TEN_MS = RATE / 100;

// 10 ms RMS envelope.
std::vector<float> envelope(const std::vector<float>& s) {
    std::vector<float> out(s.size() / TEN_MS);
    for (size_t w = 0; w < out.size(); ++w) {
        double sum = 0.0;
        for (size_t i = w * TEN_MS; i < (w + 1) * TEN_MS; ++i) sum += double(s[i]) * s[i];
        out[w] = float(std::sqrt(sum / TEN_MS));
    }
    return out;
}

// Where `ref`'s stretch [from, to) lies in `rec`: the lag (0..max_lag samples) with the
// best match, found coarsely on 10 ms envelopes and then sample by sample around it.
size_t find_lag(const std::vector<float>& ref, const std::vector<float>& rec, size_t from, size_t to, size_t max_lag) {
    const std::vector<float> er = envelope(ref), ec = envelope(rec);
    size_t coarse = 0;
    double best = -1e30;
    for (size_t lag = 0; lag <= max_lag / TEN_MS; ++lag) {
        double mean_r = 0.0, mean_c = 0.0, n = 0.0;
        for (size_t w = from / TEN_MS; w < to / TEN_MS && w + lag < ec.size(); ++w)
            mean_r += er[w], mean_c += ec[w + lag], ++n;
        if (n < 10) break;
        mean_r /= n, mean_c /= n;
        double cross = 0.0, pr = 0.0, pc = 0.0;
        for (size_t w = from / TEN_MS; w < to / TEN_MS && w + lag < ec.size(); ++w) {
            cross += (er[w] - mean_r) * (ec[w + lag] - mean_c);
            pr += (er[w] - mean_r) * (er[w] - mean_r);
            pc += (ec[w + lag] - mean_c) * (ec[w + lag] - mean_c);
        }
        const double score = pr > 0 && pc > 0 ? cross / std::sqrt(pr * pc) : -1.0;
        if (score > best) best = score, coarse = lag * TEN_MS;
    }
    size_t fine = coarse;
    double best_cross = -1e30;
    for (size_t lag = coarse > 2 * TEN_MS ? coarse - 2 * TEN_MS : 0; lag <= coarse + 2 * TEN_MS; ++lag) {
        double cross = 0.0;
        for (size_t i = from; i < to && i + lag < rec.size(); ++i) cross += double(ref[i]) * rec[i + lag];
        if (std::abs(cross) > best_cross) best_cross = std::abs(cross), fine = lag;
    }
    return fine;
}

// Least-squares gain of `ref` in `rec` over [from, to), `ref` shifted by about `lag`:
// each half second finds its own lag within ±10 ms of it, since the playout stretches
// and shrinks its delay a little as it goes.
double gain_of(const std::vector<float>& ref, const std::vector<float>& rec, size_t lag, size_t from, size_t to) {
    double cross = 0.0, power = 0.0;
    for (size_t c0 = from; c0 < to; c0 += at_s(0.5)) {
        const size_t c1 = std::min(to, c0 + at_s(0.5));
        double best = 0.0;
        for (size_t l = lag > TEN_MS ? lag - TEN_MS : 0; l <= lag + TEN_MS; ++l) {
            double x = 0.0;
            for (size_t i = c0; i < c1 && i + l < rec.size(); ++i) x += double(ref[i]) * rec[i + l];
            best = std::max(best, std::abs(x));
        }
        cross += best;
        for (size_t i = c0; i < c1; ++i) power += double(ref[i]) * ref[i];
    }
    return power > 0.0 ? cross / power : 0.0;
}

// The wire carries 16-bit samples: below one step (RMS) the echo left is zero.
constexpr double WIRE_FLOOR_DBFS = -90.3;

struct Pass {
    std::vector<float> heard_at_a;
    std::vector<double> label_figures;  // B's label while A talks alone (2–8 s)
    VoiceProcessor::Cost cost;
    bool ok = false;
};

Pass run_call(Vostrel& a, Vostrel& b, const CallSinks& sinks, bool stage_on, const std::vector<float>& far,
              const std::vector<float>& talk) {
    Pass pass;
    for (QCheckBox* box : {b.ui().echo_cancellation_checkbox, b.ui().noise_suppression_checkbox, b.ui().auto_gain_checkbox}) {
        box->setChecked(stage_on);
    }
    if (!call_bench::call(a, b)) {
        std::fprintf(stderr, "the call did not come up\n");
        return pass;
    }
    call_bench::run_for(1500);
    MonitorRecorder at_a(sinks.sink(QStringLiteral("spk_a")) + QStringLiteral(".monitor"), RATE);
    if (!at_a.wait_for_first_samples()) {
        std::fprintf(stderr, "parecord gave nothing\n");
        return pass;
    }
    SoundPlayer a_talks(sinks.sink(QStringLiteral("mic_a")), far, RATE);
    SoundPlayer b_talks(sinks.sink(QStringLiteral("mic_b")), talk, RATE);
    if (!a_talks.started() || !b_talks.started()) {
        std::fprintf(stderr, "paplay did not start\n");
        return pass;
    }
    QElapsedTimer clock;
    clock.start();
    const QRegularExpression format(QStringLiteral("^Echo cancelled: (-?[0-9]+) dB$"));
    const QMetaObject::Connection watch = QObject::connect(b.ui().echo_timer, &QTimer::timeout, [&] {
        const double t = double(clock.elapsed()) / 1000.0;
        if (const auto m = format.match(b.ui().echo_label->text()); m.hasMatch() && t > 2.0 && t < 8.0) {
            pass.label_figures.push_back(m.captured(1).toDouble());
        }
        // A timeline of B's canceller, for telling a lost echo from a moved one.
        const auto stage = b.calls().current() ? b.calls().current()->voice_processor() : nullptr;
        if (stage_on && stage && t < 16.0) {
            const auto erle = stage->erle_db();
            const auto delay = stage->echo_delay();
            const VoiceProcessor::Cost c = stage->cost();
            const Call::Figures::Playback b_playback = b.calls().current()->figures().playback;
            std::fprintf(
                stderr,
                "t %5.1f s  erle %6s  delay given %3d ms  found %4s ms ±%3s  poor %4s  far lost %lld  far ahead "
                "%lld frames  device ran dry %lld  restarts %lld\n",
                t, erle ? QByteArray::number(*erle, 'f', 1).constData() : "-", stage->last_delay_ms(),
                delay ? QByteArray::number(delay->median_ms).constData() : "-",
                delay ? QByteArray::number(delay->spread_ms).constData() : "-",
                delay ? QByteArray::number(delay->poor_share, 'f', 2).constData() : "-", c.far_dropped,
                c.far_frames - c.frames, b_playback.running ? b_playback.device_underflows : -1LL, c.restarts);
        }
    });
    // The recorder is read all along: parecord stops when its pipe is full.
    testing_support::wait_until(
        [&] {
            at_a.samples();
            return a_talks.finished() && b_talks.finished();
        },
        int(SCRIPT_SECONDS * 1000) + 30000);
    for (int i = 0; i < 15; ++i) {
        call_bench::run_for(100);
        at_a.samples();
    }
    QObject::disconnect(watch);
    pass.heard_at_a = at_a.samples();
    if (b.calls().current()) {
        if (const auto stage = b.calls().current()->voice_processor()) pass.cost = stage->cost();
    }
    call_bench::hang_up(a);
    testing_support::wait_until([&] { return !a.in_call() && !b.in_call(); }, 30000);
    call_bench::run_for(1000);
    pass.ok = true;
    return pass;
}

}  // namespace

int main(int argc, char** argv) {
    int loop_delay_ms = 40;
    double loop_loss_db = 9.0;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--delay-ms") loop_delay_ms = std::atoi(argv[i + 1]);
        if (arg == "--loss-db") loop_loss_db = std::atof(argv[i + 1]);
    }
    call_bench::prepare_process();
    QApplication app(argc, argv);
    call_bench::prepare_application();

    CallSinks sinks;  // before any use of PortAudio
    if (!sinks.problem().isEmpty()) {
        std::fprintf(stderr, "%s\n", sinks.problem().toLocal8Bit().constData());
        return 1;
    }
    EchoLoop room(sinks.sink(QStringLiteral("spk_b")) + QStringLiteral(".monitor"), sinks.sink(QStringLiteral("mic_b")),
                  loop_delay_ms, loop_loss_db);
    if (!room.problem().isEmpty()) {
        std::fprintf(stderr, "%s\n", room.problem().toLocal8Bit().constData());
        return 1;
    }

    QString problem;
    echo_script::Script script = echo_script::make(SCRIPT_SECONDS, &problem);
    if (script.far.empty()) {
        std::fprintf(stderr, "no speech: %s\n", problem.toLocal8Bit().constData());
        return 1;
    }
    const size_t total = script.far.size();
    std::vector<float>& far = script.far;
    std::vector<float>& talk = script.talk;
    std::vector<float>& near_ref = script.near_ref;

    testing_support::ConsoleLog log;
    auto a = call_bench::open_window(log, false);
    auto b = call_bench::open_window(log, true);
    if (!a || !b) return 1;
    call_bench::use_devices(*a, NO_CAMERA, CallSinks::pcm(QStringLiteral("mic_a")),
                            CallSinks::pcm(QStringLiteral("spk_a")));
    call_bench::use_devices(*b, NO_CAMERA, CallSinks::pcm(QStringLiteral("mic_b")),
                            CallSinks::pcm(QStringLiteral("spk_b")));
    // A's voice reaches B as spoken.
    for (QCheckBox* box : {a->ui().echo_cancellation_checkbox, a->ui().noise_suppression_checkbox, a->ui().auto_gain_checkbox}) {
        box->setChecked(false);
    }

    std::fprintf(stderr, "room at B: %d ms, −%.1f dB; call 1 with B's stage off, call 2 with it on\n", loop_delay_ms,
                 loop_loss_db);
    const Pass off = run_call(*a, *b, sinks, false, far, talk);
    const Pass on = run_call(*a, *b, sinks, true, far, talk);
    for (QCheckBox* box : {a->ui().echo_cancellation_checkbox, a->ui().noise_suppression_checkbox, a->ui().auto_gain_checkbox,
                           b->ui().echo_cancellation_checkbox, b->ui().noise_suppression_checkbox, b->ui().auto_gain_checkbox}) {
        box->setChecked(true);
    }
    if (!off.ok || !on.ok) return 1;

    // Each stretch of the script found on its own in each recording; B's voice reaches A
    // straight, A's echo a room and a playout later.
    const size_t max_lag = at_s(3.0);
    const auto lag_of = [&](const Pass& p, const std::vector<float>& ref, double from_s, double to_s) {
        return find_lag(ref, p.heard_at_a, at_s(from_s), at_s(to_s), max_lag);
    };
    const size_t echo_lag_off = lag_of(off, far, 0.3, 7.6);
    const size_t talk_lag_off = lag_of(off, near_ref, 8.1, 11.9);
    const size_t talk_lag_on = lag_of(on, near_ref, 8.1, 11.9);
    // The echo's extra delay over B's own voice, measured where it is loud (stage off).
    const long long echo_extra = (long long)echo_lag_off - (long long)talk_lag_off;
    const size_t echo_lag_on = size_t(std::max(0LL, (long long)talk_lag_on + echo_extra));
    std::fprintf(stderr,
                 "B's voice reaches A %.0f / %.0f ms after the script (off / on), A's echo %.0f ms after that\n",
                 talk_lag_off * 1000.0 / RATE, talk_lag_on * 1000.0 / RATE, echo_extra * 1000.0 / RATE);

    const auto level = [&](const Pass& p, size_t lag, double from_s, double to_s) {
        return level_dbfs(p.heard_at_a, lag + at_s(from_s), std::min(p.heard_at_a.size(), lag + at_s(to_s)));
    };
    const double echo_off = level(off, echo_lag_off, 2.3, 7.6);
    const double echo_on = std::max(WIRE_FLOOR_DBFS, level(on, echo_lag_on, 2.3, 7.6));
    std::fprintf(stderr, "A's speech %.1f dBFS comes back to A at %.1f dBFS with B's stage off, %.1f dBFS on\n",
                 level_dbfs(far, at_s(2.3), at_s(7.6)), echo_off, echo_on);
    if (echo_on <= WIRE_FLOOR_DBFS) {
        std::fprintf(stderr,
                     "the echo left with the stage on is below one step of the 16-bit wire: the "
                     "enhancement is at least the figure given\n");
    }
    call_bench::print("echo_level_off", echo_off, "dBFS");
    call_bench::print("echo_level_on", echo_on, "dBFS");
    call_bench::print("erle_after_2s_on", echo_off - echo_on, "dB");
    call_bench::print("erle_after_2s_off", 0.0, "dB");
    std::vector<double> halves;
    for (double t = 2.3; t + 0.5 <= 7.6; t += 0.5) {
        halves.push_back(level(off, echo_lag_off, t, t + 0.5) -
                         std::max(WIRE_FLOOR_DBFS, level(on, echo_lag_on, t, t + 0.5)));
    }
    std::string per_half = "enhancement per half second from 2.3 s:";
    for (double h : halves) per_half += " " + std::to_string(int(std::lround(h)));
    std::fprintf(stderr, "%s\n", per_half.c_str());
    call_bench::print("erle_half_second_worst", *std::min_element(halves.begin(), halves.end()), "dB");
    if (!on.label_figures.empty()) call_bench::print_percentiles("erle_label", on.label_figures, {50}, "dB");

    // Double talk: B's sentence alone (8–12 s) against the same with A talking (12–16 s).
    const auto loss = [&](const Pass& p) {
        const size_t alone_lag = lag_of(p, near_ref, 8.1, 11.9), both_lag = lag_of(p, near_ref, 12.1, 15.9);
        const double alone = gain_of(near_ref, p.heard_at_a, alone_lag, at_s(8.1), at_s(11.9));
        const double both = gain_of(near_ref, p.heard_at_a, both_lag, at_s(12.1), at_s(15.9));
        return 20.0 * std::log10(alone / std::max(both, 1e-9));
    };
    call_bench::print("double_talk_loss_on", loss(on), "dB");
    call_bench::print("double_talk_loss_off", loss(off), "dB");

    // Noise: the pauses between B's sentences from 22 s on (not the first 300 ms after
    // speech, nor the 200 ms before it).
    const auto noise_in_pauses = [&](const Pass& p) {
        const size_t lag = lag_of(p, near_ref, 16.1, 31.0);
        double power = 0.0;
        size_t n = 0;
        for (size_t i = at_s(22); i + at_s(0.2) < total && i + lag < p.heard_at_a.size(); ++i) {
            bool quiet = true;
            for (size_t k = 0; k < at_s(0.3) && quiet; k += 80) {
                if (i >= k && std::abs(near_ref[i - k]) > 1e-4f) quiet = false;
                if (std::abs(near_ref[std::min(total - 1, i + k * 2 / 3)]) > 1e-4f) quiet = false;
            }
            if (!quiet) continue;
            power += double(p.heard_at_a[i + lag]) * p.heard_at_a[i + lag];
            ++n;
        }
        return n ? speech_signal::db(power / double(n)) : 0.0;
    };
    const double noise_off = noise_in_pauses(off), noise_on = noise_in_pauses(on);
    call_bench::print("noise_in_pauses_off", noise_off, "dBFS");
    call_bench::print("noise_in_pauses_on", noise_on, "dBFS");
    call_bench::print("noise_lowered", noise_off - noise_on, "dB");

    const double per_frame_us = on.cost.frames ? double(on.cost.cpu_ns) / 1000.0 / double(on.cost.frames) : 0.0;
    call_bench::print("stage_cpu_per_frame", per_frame_us, "us");
    call_bench::print("stage_cpu_share", per_frame_us / 10000.0 * 100.0, "%");
    call_bench::print("far_end_frames_dropped", double(on.cost.far_dropped), "frames");
    return 0;
}
