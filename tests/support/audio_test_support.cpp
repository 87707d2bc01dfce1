/*
 * Gives audio tests sound devices made of PulseAudio null sinks, sounds to play into them and
 * measurements of what comes out. Sounds go into temporary WAV files that paplay plays; parecord's
 * raw float output is collected and handed on as samples, which the analysis functions at the end
 * judge for pitch, level, gaps and jumps. Sinks, loopback modules, child processes and temporary
 * files belong to objects whose destructors take them away again. A constructor that fails leaves
 * a problem text or an unset started flag, so a test has to look at that before using the object.
 */
#include "tests/support/audio_test_support.h"

#include "tests/support/child_process.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryFile>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>

namespace audio_test {

namespace {

// Lowest byte first, as WAV wants it whatever the host's byte order: 44100 (0xAC44) in 4 bytes
// becomes 44 AC 00 00.
void put_le(QByteArray& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Header for n mono 16-bit samples, which the caller must append itself, exactly n of them,
// because both size fields are fixed here.
QByteArray wav_header(int rate, uint32_t n) {
    QByteArray out;
    out.append("RIFF");
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data chunk's header make 36, plus two bytes per sample.
    put_le(out, 36 + n * 2, 4);
    out.append("WAVEfmt ");
    put_le(out, 16, 4);
    put_le(out, 1, 2);  // PCM
    put_le(out, 1, 2);  // mono
    put_le(out, rate, 4);
    put_le(out, rate * 2, 4);
    put_le(out, 2, 2);
    put_le(out, 16, 2);
    out.append("data");
    put_le(out, n * 2, 4);
    return out;
}

void put_sample(QByteArray& out, double v) {
    // Without the clamp a value beyond full scale would wrap in the int16_t cast and turn a loud
    // peak into one of the opposite sign.
    v = std::clamp(v, -1.0, 1.0);
    put_le(out, static_cast<uint32_t>(static_cast<int16_t>(std::lround(v * 32767))) & 0xFFFF, 2);
}

// A 16-bit mono PCM WAV file holding a sine.
QByteArray tone_wav(double frequency, double seconds) {
    constexpr int rate = 44100;
    const auto n = static_cast<uint32_t>(seconds * rate);
    QByteArray out = wav_header(rate, n);
    for (uint32_t i = 0; i < n; ++i) {
        put_sample(out, 0.5 * std::sin(2.0 * std::numbers::pi * frequency * i / rate));
    }
    return out;
}

// A temporary WAV file the caller removes; empty path when it could not be written.
QString temporary_wav(const QByteArray& wav) {
    QTemporaryFile file(QDir::tempPath() + QStringLiteral("/vostrel-sound-XXXXXX.wav"));
    // The file must outlive this object, since paplay opens it by name later; the players'
    // destructors remove it.
    file.setAutoRemove(false);
    if (!file.open()) return {};
    file.write(wav);
    file.close();
    return file.fileName();
}

std::optional<QByteArray> pactl(const QStringList& args) { return testing_support::run_pactl(args); }

// paplay of `wav` into `sink`. A player the sound server refused (its listen queue was
// full: many tests connecting at once) fails within a moment and is started again.
std::unique_ptr<testing_support::ChildProcess> start_player(const QString& sink, const QString& wav) {
    const QStringList command{QStringLiteral("paplay"), QStringLiteral("-d"), sink, wav};
    for (int attempt = 0;; ++attempt) {
        auto process = std::make_unique<testing_support::ChildProcess>(command);
        // The sixth process is returned unchecked, so the caller gets a process object in any
        // case. The pauses before it are 50, 100, 200, 400 and 800 ms.
        if (!process->started() || attempt == 5) return process;
        const std::optional<int> code = process->wait_for_exit(100);
        if (!code || *code == 0) return process;  // playing, or already played
        QThread::msleep(50u << attempt);
    }
}

}  // namespace

// Empty when the daemon is ready, otherwise a text that names the first thing wrong and how to put
// it right.
QString daemon_problem() {
    const QString how = QStringLiteral(
        "the test PulseAudio daemon is needed: run `source scripts/audio_test_env.sh && start_test_pulseaudio` "
        "before ctest (scripts/test.sh does so)");
    // Checked before pactl runs: without the variable pactl would look for the user's default
    // sound server instead of the test daemon.
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) return QStringLiteral("PULSE_SERVER is not set; ") + how;
    const auto sinks = pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")});
    if (!sinks) return QStringLiteral("pactl failed; ") + how;
    if (!sinks->contains("mic_a") || !sinks->contains("spk_b")) {
        return QStringLiteral("the sinks mic_a and spk_b are missing; ") + how;
    }
    return {};
}

// pactl prints the index of the module it loaded. That index is what unload_module needs later; -1
// stands for a failed command or for output that is not a number.
int load_null_sink(const QString& name) {
    const auto out = pactl(
        {QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=%1").arg(name)});
    if (!out) return -1;
    bool ok = false;
    const int module = QString::fromUtf8(*out).trimmed().toInt(&ok);
    return ok ? module : -1;
}

void unload_module(int module) { pactl({QStringLiteral("unload-module"), QString::number(module)}); }

PrivateAudioDevices::PrivateAudioDevices(bool other_microphone) {
    problem_ = daemon_problem();
    if (!problem_.isEmpty()) return;
    // The process id keeps the sinks of test programs running at the same time on one daemon
    // apart.
    const QString prefix = QStringLiteral("vostrel_media_%1").arg(QCoreApplication::applicationPid());
    mic_sink_ = prefix + QStringLiteral("_mic");
    speaker_sink_ = prefix + QStringLiteral("_spk");
    if (other_microphone) other_mic_sink_ = prefix + QStringLiteral("_mic_other");
    for (const QString& sink : {mic_sink_, speaker_sink_, other_mic_sink_}) {
        if (sink.isEmpty()) continue;
        const int module = load_null_sink(sink);
        if (module < 0) {
            problem_ = QStringLiteral("could not load a null sink named %1").arg(sink);
            return;
        }
        // Recorded one by one, so that when a later sink fails the destructor still unloads those
        // already loaded.
        modules_.push_back(module);
    }
    // ALSA finds the test devices through this file. A microphone is the monitor of a null sink:
    // what a test plays into mic_sink_ is what a recording from TEST_MIC hears. The file is
    // replaced as a whole, so it describes the devices of the object constructed last with this
    // home directory.
    QFile asoundrc(QDir::homePath() + QStringLiteral("/.asoundrc"));
    if (!asoundrc.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        problem_ = QStringLiteral("cannot write %1").arg(asoundrc.fileName());
        return;
    }
    asoundrc.write(QStringLiteral("pcm.%1 { type pulse  device \"%2.monitor\"  hint { show on  description \"Test "
                                  "microphone A\" } }\n"
                                  "pcm.%3 { type pulse  device \"%4\"  hint { show on  description \"Test speaker "
                                  "B\" } }\n")
                       .arg(TEST_MIC, mic_sink_, TEST_SPEAKER, speaker_sink_)
                       .toUtf8());
    if (!other_mic_sink_.isEmpty()) {
        asoundrc.write(QStringLiteral("pcm.%1 { type pulse  device \"%2.monitor\"  hint { show on  description "
                                      "\"Test microphone C\" } }\n")
                           .arg(TEST_OTHER_MIC, other_mic_sink_)
                           .toUtf8());
    }
}

PrivateAudioDevices::~PrivateAudioDevices() {
    for (int module : modules_) unload_module(module);
}

// `first` is the index of the first sample in an endless sine, so blocks made one after another
// join without a jump: after first 0 and n 480, the next block takes first 480.
std::vector<float> sine(double frequency, int sample_rate, long long first, int n, float amplitude) {
    std::vector<float> out(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        out[static_cast<size_t>(i)] =
            amplitude *
            static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * double(first + i) / sample_rate));
    }
    return out;
}

QByteArray float_bytes(const std::vector<float>& samples) {
    return QByteArray(reinterpret_cast<const char*>(samples.data()),
                      static_cast<qsizetype>(samples.size() * sizeof(float)));
}

// Bytes after the last whole float are dropped: 10 bytes give 2 samples. Copied with memcpy
// because the view need not be aligned for floats.
std::vector<float> float_samples(QByteArrayView bytes) {
    std::vector<float> out(static_cast<size_t>(bytes.size()) / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

TonePlayer::TonePlayer(const QString& sink, double frequency, double seconds) {
    wav_path_ = temporary_wav(tone_wav(frequency, seconds));
    if (wav_path_.isEmpty()) return;
    process_ = start_player(sink, wav_path_);
    started_ = process_->started();
}

TonePlayer::~TonePlayer() {
    // Before the removal of the file, so that the player is gone when its input disappears.
    process_.reset();  // stops it
    if (!wav_path_.isEmpty()) QFile::remove(wav_path_);
}

SoundPlayer::SoundPlayer(const QString& sink, const std::vector<float>& samples, int sample_rate) {
    QByteArray wav = wav_header(sample_rate, static_cast<uint32_t>(samples.size()));
    for (float s : samples) put_sample(wav, s);
    wav_path_ = temporary_wav(wav);
    if (wav_path_.isEmpty()) return;
    process_ = start_player(sink, wav_path_);
    started_ = process_->started();
}

SoundPlayer::~SoundPlayer() {
    process_.reset();
    if (!wav_path_.isEmpty()) QFile::remove(wav_path_);
}

// A sound whose file could not be written has no process and counts as finished, so a loop waiting
// for the end does not hang. The zero timeout lets the caller poll while the sound plays.
bool SoundPlayer::finished() {
    if (!process_) return true;
    process_->wait_for_exit(0);
    return process_->finished();
}

// Feeds what `source` carries back into `sink`, delay_ms later and loss_db quieter, as a room
// would do with a speaker's sound. The two dont_move options keep PulseAudio from moving the loop
// to other devices.
EchoLoop::EchoLoop(const QString& source, const QString& sink, int delay_ms, double loss_db) {
    const auto loaded =
        pactl({QStringLiteral("load-module"), QStringLiteral("module-loopback"), QStringLiteral("source=") + source,
               QStringLiteral("sink=") + sink, QStringLiteral("latency_msec=%1").arg(delay_ms),
               QStringLiteral("source_dont_move=true"), QStringLiteral("sink_dont_move=true")});
    bool ok = false;
    if (loaded) module_ = QString::fromUtf8(*loaded).trimmed().toInt(&ok);
    if (!ok) {
        // toInt leaves 0 on failure, which could be a real module's index; -1 keeps the destructor
        // from unloading it.
        module_ = -1;
        problem_ = QStringLiteral("could not load module-loopback from %1 into %2").arg(source, sink);
        return;
    }
    // The module's sink input ("Sink Input #N" … "Owner Module: M" in pactl's listing)
    // appears a moment after the module loads.
    QString input;
    for (int i = 0; i < 50 && input.isEmpty(); ++i) {
        if (i > 0) QThread::msleep(100);
        const auto listing = pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")});
        if (!listing) continue;
        QString current;
        for (const QString& line : QString::fromUtf8(*listing).split(QLatin1Char('\n'))) {
            const QString t = line.trimmed();
            // The prefix is 12 characters long, so "Sink Input #42" gives "42". The heading comes
            // before its Owner Module line, so `current` is the input that the line belongs to.
            if (t.startsWith(QStringLiteral("Sink Input #"))) current = t.mid(12);
            // Compared as a whole line, so that module 5 is not taken for module 53.
            if (t == QStringLiteral("Owner Module: %1").arg(module_)) input = current;
        }
    }
    // Decibels become an amplitude factor: 20 dB gives 0.1000, 6 dB gives 0.5012. The four
    // decimals matter, because pactl reads a number with a decimal point as a linear factor and a
    // bare integer as a raw volume. If this fails the module stays loaded until the destructor
    // runs.
    if (input.isEmpty() || !pactl({QStringLiteral("set-sink-input-volume"), input,
                                   QString::number(std::pow(10.0, -loss_db / 20.0), 'f', 4)})) {
        problem_ = QStringLiteral("could not turn the echo loop down by %1 dB").arg(loss_db);
    }
}

EchoLoop::~EchoLoop() {
    if (module_ >= 0) unload_module(module_);
}

MonitorRecorder::MonitorRecorder(const QString& source, int rate)
    : command_{QStringLiteral("parecord"),
               QStringLiteral("-d"),
               source,
               QStringLiteral("--raw"),
               QStringLiteral("--format=float32le"),
               QStringLiteral("--rate=%1").arg(rate),
               QStringLiteral("--channels=1"),
               QStringLiteral("--latency-msec=20")} {
    // The command is kept in command_ because wait_for_first_samples may have to start it again.
    process_ = std::make_unique<testing_support::ChildProcess>(command_);
    started_ = process_->started();
}

MonitorRecorder::~MonitorRecorder() = default;

// True once any bytes have arrived. They stay in data_, so samples() returns them too and the
// start of the recording is not lost.
bool MonitorRecorder::wait_for_first_samples(int timeout_ms) {
    if (!started_) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (int restarts = 0;;) {
        data_.append(process_->read_available());
        if (!data_.isEmpty()) return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Waits at most 100 ms at a time, so that a recorder that has ended is noticed well before
        // a long deadline.
        process_->wait_readable(static_cast<int>(std::min<long long>(left.count(), 100)));
        data_.append(process_->read_available());
        if (!data_.isEmpty()) return true;
        // A recorder the sound server refused (its listen queue was full: many tests
        // connecting at once) ends at once without a sample: it is started again.
        process_->wait_for_exit(0);
        if (process_->finished() && restarts < 5) {
            ++restarts;
            // The count has already gone up, so the pauses are 100, 200, 400, 800 and 1600 ms.
            QThread::msleep(50u << restarts);
            process_ = std::make_unique<testing_support::ChildProcess>(command_);
            if (!process_->started()) return false;
        }
    }
}

// Returns the whole recording so far, not just what is new since the last call. A float cut in two
// by the pipe stays in data_ until its other bytes arrive: of 4098 bytes, 4096 are given out as
// 1024 samples.
std::vector<float> MonitorRecorder::samples() {
    data_.append(process_->read_available());
    const qsizetype whole = data_.size() - data_.size() % qsizetype(sizeof(float));
    return float_samples(QByteArrayView(data_).first(whole));
}

// A sine of amplitude 0.5 gives about 0.354, which helps in choosing the thresholds used below.
double rms(const std::vector<float>& samples) {
    if (samples.empty()) return 0.0;
    double sum = 0.0;
    for (float s : samples) sum += double(s) * s;
    return std::sqrt(sum / double(samples.size()));
}

double zero_crossing_frequency(const std::vector<float>& samples, int sample_rate) {
    if (samples.size() < 2) return 0.0;
    const double level = rms(samples) * 0.2;
    // Recordings with an RMS below 0.0005 count as silence and have no frequency.
    if (level < 1e-4) return 0.0;
    // Count upward passes from below -level to above +level: noise near zero cannot
    // add crossings, and each period of a sine gives exactly one.
    int rises = 0;
    // A recording that begins above -level waits for its first dip, so a rise already under way at
    // the start is not counted.
    bool low = samples[0] < -level;
    size_t first = 0, last = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        if (low && samples[i] > level) {
            if (rises == 0) first = i;
            last = i;
            ++rises;
            low = false;
        } else if (samples[i] < -level) {
            low = true;
        }
    }
    if (rises < 2) return 0.0;
    // N rises enclose N - 1 periods. At 48000 Hz, 11 rises spanning 480 samples give 10 * 48000 /
    // 480 = 1000 Hz.
    return double(rises - 1) * sample_rate / double(last - first);
}

// Quiet windows are left out, so an entry's index does not tell its time, and an incomplete window
// at the end is ignored. A loud window with fewer than two rises gives 0.0, so windows must be
// long enough for the lowest tone expected. The window must also come to at least one sample,
// since it is the loop's step.
std::vector<double> window_frequencies(const std::vector<float>& samples, int sample_rate, int window_ms,
                                       double threshold) {
    const size_t window = static_cast<size_t>(sample_rate) * static_cast<size_t>(window_ms) / 1000;
    std::vector<double> out;
    for (size_t start = 0; start + window <= samples.size(); start += window) {
        const std::vector<float> part(samples.begin() + long(start), samples.begin() + long(start + window));
        if (rms(part) > threshold) out.push_back(zero_crossing_frequency(part, sample_rate));
    }
    return out;
}

// Takes a copy because nth_element reorders it. For an even count the upper of the two middle
// values is returned: 1, 2, 3, 4 gives 3.
double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const auto middle = values.begin() + long(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Share of the energy that lies at one frequency, by the Goertzel algorithm: about 1 for a pure
// tone there, about 0.5 when a second, equally loud tone lies well away from it, near 0 when the
// tone is absent. Being a ratio, it does not depend on the volume.
double tone_share(const std::vector<float>& samples, int sample_rate, double frequency) {
    if (samples.empty()) return 0.0;
    const double w = 2.0 * std::numbers::pi * frequency / sample_rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (float x : samples) {
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Squared magnitude from the last two filter states. For amplitude 0.5 and 4800 samples the
    // energy is 600 and this comes to about 1440000, which is 600 * 4800 / 2, hence a share of 1.
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    double energy = 0.0;
    for (float x : samples) energy += double(x) * x;
    if (energy <= 0.0) return 0.0;
    // A pure sine of energy E gives a Goertzel power of about E * N / 2.
    return power / (energy * double(samples.size()) / 2.0);
}

namespace {
constexpr int WINDOW_MS = 10;

// One flag for each whole 10 ms window; loud_part and gaps turn window indexes back into samples
// or milliseconds with the same constant.
std::vector<bool> loud_windows(const std::vector<float>& samples, int sample_rate, double threshold) {
    const size_t window = static_cast<size_t>(sample_rate * WINDOW_MS / 1000);
    std::vector<bool> loud;
    for (size_t start = 0; start + window <= samples.size(); start += window) {
        const std::vector<float> part(samples.begin() + long(start), samples.begin() + long(start + window));
        loud.push_back(rms(part) > threshold);
    }
    return loud;
}
}  // namespace

// Cuts quiet windows off both ends and keeps those in between. At 48000 Hz with windows 3 to 7
// loud, samples 1440 up to 3840 remain. Empty when no window is loud.
std::vector<float> loud_part(const std::vector<float>& samples, int sample_rate, double threshold) {
    const auto loud = loud_windows(samples, sample_rate, threshold);
    const size_t window = static_cast<size_t>(sample_rate * WINDOW_MS / 1000);
    size_t first = loud.size(), last = 0;
    for (size_t i = 0; i < loud.size(); ++i) {
        if (!loud[i]) continue;
        first = std::min(first, i);
        last = i;
    }
    if (first == loud.size()) return {};
    return std::vector<float>(samples.begin() + long(first * window), samples.begin() + long((last + 1) * window));
}

// Trimmed first, so silence before and after the sound is no gap, and start times count from the
// first loud window, not from the start of the recording. Loud, loud, three quiet, loud gives one
// gap at 20 ms of 30 ms. Lengths are multiples of 10 ms, and a dropout that leaves its windows
// above the threshold does not show.
std::vector<Gap> gaps(const std::vector<float>& samples, int sample_rate, double threshold) {
    const auto loud = loud_windows(loud_part(samples, sample_rate, threshold), sample_rate, threshold);
    std::vector<Gap> out;
    size_t run = 0;
    for (size_t i = 0; i <= loud.size(); ++i) {
        if (i < loud.size() && !loud[i]) {
            ++run;
            continue;
        }
        if (run > 0) out.push_back({double((i - run) * WINDOW_MS), double(run * WINDOW_MS)});
        run = 0;
    }
    return out;
}

// Also 0 when nothing was loud at all, so a test must check separately that there was sound.
double longest_gap_ms(const std::vector<float>& samples, int sample_rate, double threshold) {
    double longest = 0.0;
    for (const Gap& g : gaps(samples, sample_rate, threshold)) longest = std::max(longest, g.length_ms);
    return longest;
}

// A sampled sine satisfies x[n] = 2 cos(w) x[n-1] - x[n-2] whatever its amplitude and phase, so a
// sample far from that prediction marks a break. The threshold is in sample units and must lie
// above the recording's noise. Silence fits the rule as well, so a dropout can count only at its
// edges, once going in and once coming out.
int sine_discontinuities(const std::vector<float>& samples, int sample_rate, double frequency, double threshold) {
    const double c = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / sample_rate);
    int jumps = 0;
    for (size_t n = 2; n < samples.size(); ++n) {
        const double predicted = c * samples[n - 1] - samples[n - 2];
        if (std::abs(samples[n] - predicted) > threshold) {
            ++jumps;
            ++n;  // one jump disturbs the next prediction too
        }
    }
    return jumps;
}

}  // namespace audio_test
