#pragma once

// Real audio for tests and measurements, through the private PulseAudio daemon of
// scripts/audio_test_env.sh: null sinks of the process's own behind the test device names
// "vostrel_mic_a" and "vostrel_spk_b", a tone played into the microphone's sink, a recorder
// on the speaker's monitor, and the analysis of what came out.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace testing_support {
class ChildProcess;
}

namespace audio_test {

// PortAudio's names for the two test devices (the PCM names of the test .asoundrc).
inline const QString TEST_MIC = QStringLiteral("vostrel_mic_a");
inline const QString TEST_SPEAKER = QStringLiteral("vostrel_spk_b");
// A second microphone, for the other window of a call whose first window uses TEST_MIC.
inline const QString TEST_OTHER_MIC = QStringLiteral("vostrel_mic_c");

// Empty when the test daemon answers; otherwise what is wrong and how to start it.
QString daemon_problem();

// Loads a null sink named `name` into the test daemon: its module index, or -1.
int load_null_sink(const QString& name);
void unload_module(int module);

// Two null sinks of this process's own, named to PortAudio as TEST_MIC (the monitor of
// mic_sink) and TEST_SPEAKER (speaker_sink) through the .asoundrc in HOME, so that test
// processes running side by side never hear each other. Create it before this process
// first uses PortAudio (ALSA reads its configuration then); the sinks are unloaded when
// it goes. With `other_microphone`, a third sink stands behind TEST_OTHER_MIC.
class PrivateAudioDevices {
public:
    explicit PrivateAudioDevices(bool other_microphone = false);
    ~PrivateAudioDevices();
    PrivateAudioDevices(const PrivateAudioDevices&) = delete;
    PrivateAudioDevices& operator=(const PrivateAudioDevices&) = delete;

    // Empty when both sinks are loaded and named; else what went wrong.
    QString problem() const { return problem_; }
    // Play into this sink for the test microphone to hear it.
    QString mic_sink() const { return mic_sink_; }
    // Record this source to hear what was played to the test speaker.
    QString speaker_monitor() const { return speaker_sink_ + QStringLiteral(".monitor"); }
    // Play into this sink for TEST_OTHER_MIC to hear it (empty unless asked for).
    QString other_mic_sink() const { return other_mic_sink_; }

private:
    QString mic_sink_;
    QString other_mic_sink_;
    QString speaker_sink_;
    std::vector<int> modules_;
    QString problem_;
};

// n samples of a sine, starting at sample index `first` (so that blocks join up).
std::vector<float> sine(double frequency, int sample_rate, long long first, int n, float amplitude = 0.5f);
QByteArray float_bytes(const std::vector<float>& samples);
std::vector<float> float_samples(QByteArrayView bytes);

// Plays a tone into a sink with paplay until destroyed (or until `seconds` have played).
class TonePlayer {
public:
    TonePlayer(const QString& sink, double frequency, double seconds = 60.0);
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;
    bool started() const { return started_; }

private:
    QString wav_path_;
    std::unique_ptr<testing_support::ChildProcess> process_;
    bool started_ = false;
};

// Plays samples (mono, any rate) into a sink with paplay, once, until destroyed.
class SoundPlayer {
public:
    SoundPlayer(const QString& sink, const std::vector<float>& samples, int sample_rate);
    ~SoundPlayer();
    SoundPlayer(const SoundPlayer&) = delete;
    SoundPlayer& operator=(const SoundPlayer&) = delete;
    bool started() const { return started_; }
    // True once paplay has played it all and gone.
    bool finished();

private:
    QString wav_path_;
    std::unique_ptr<testing_support::ChildProcess> process_;
    bool started_ = false;
};

// A room's echo: PulseAudio's module-loopback carries `source` (a speaker sink's monitor)
// into `sink` (a microphone's sink) `delay_ms` late and `loss_db` quieter. Unloaded when
// destroyed.
class EchoLoop {
public:
    EchoLoop(const QString& source, const QString& sink, int delay_ms, double loss_db);
    ~EchoLoop();
    EchoLoop(const EchoLoop&) = delete;
    EchoLoop& operator=(const EchoLoop&) = delete;
    // Empty when the loop runs at its volume; else what went wrong.
    QString problem() const { return problem_; }

private:
    int module_ = -1;
    QString problem_;
};

// Records a source (a sink's monitor) as mono float32 while it lives, at 16 kHz unless
// told otherwise.
class MonitorRecorder {
public:
    static constexpr int RATE = 16000;
    explicit MonitorRecorder(const QString& source, int rate = RATE);
    ~MonitorRecorder();
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;
    bool started() const { return started_; }
    // Waits until the recorder delivers sound (parecord needs a moment to connect).
    bool wait_for_first_samples(int timeout_ms = 30000);
    // What has arrived so far (call from the thread that created the recorder).
    std::vector<float> samples();

private:
    QStringList command_;
    std::unique_ptr<testing_support::ChildProcess> process_;
    QByteArray data_;
    bool started_ = false;
};

double rms(const std::vector<float>& samples);
// Frequency by zero crossings with a small hysteresis; 0 when the signal is too weak.
double zero_crossing_frequency(const std::vector<float>& samples, int sample_rate);
// The zero-crossing frequency of each loud window of `window_ms` on its own, in order:
// a short dropout spoils one window instead of the whole estimate.
std::vector<double> window_frequencies(const std::vector<float>& samples, int sample_rate, int window_ms = 100,
                                       double threshold = 0.05);
// The middle value (0 for none).
double median(std::vector<double> values);
// Relative power at `frequency` (Goertzel) against the signal's total power: near 1 for
// a pure tone at that frequency, near 0 for other sounds.
double tone_share(const std::vector<float>& samples, int sample_rate, double frequency);
// The part from the first to the last 10 ms window louder than `threshold` RMS.
std::vector<float> loud_part(const std::vector<float>& samples, int sample_rate, double threshold = 0.05);
// Longest run of quiet 10 ms windows inside the loud part, in milliseconds.
double longest_gap_ms(const std::vector<float>& samples, int sample_rate, double threshold = 0.05);
struct Gap {
    double at_ms;      // from the start of the loud part
    double length_ms;  // whole 10 ms windows
};
// Every run of quiet 10 ms windows inside the loud part.
std::vector<Gap> gaps(const std::vector<float>& samples, int sample_rate, double threshold = 0.05);

// Places where a sine of `frequency` does not go on from its own last two samples by more
// than `threshold` (a jump where samples were lost, repeated or inserted). A pure sine
// obeys s[n] = 2 cos(w) s[n-1] - s[n-2] exactly.
int sine_discontinuities(const std::vector<float>& samples, int sample_rate, double frequency, double threshold = 0.1);

}  // namespace audio_test
