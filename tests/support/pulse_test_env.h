#pragma once

// Audio tests against the private PulseAudio daemon of scripts/audio_test_env.sh.
//
// Each test makes its own null sinks, so that test processes running side by side never
// hear each other, and makes them this process's default output / input through
// PULSE_SINK / PULSE_SOURCE: PortAudio's default device is ALSA's "default" PCM, which
// goes to PulseAudio's default for the client.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace testing_support {

// Success when the test daemon answers; otherwise a failure that says how to start it.
testing::AssertionResult test_pulseaudio_running();

// A null sink of its own, unloaded again when this goes.
class PrivateSink {
public:
    PrivateSink();
    ~PrivateSink();
    PrivateSink(const PrivateSink&) = delete;
    PrivateSink& operator=(const PrivateSink&) = delete;

    bool loaded() const { return module_ >= 0; }
    QString name() const { return name_; }
    QString monitor() const { return name_ + QStringLiteral(".monitor"); }
    // "RUNNING", "IDLE", "SUSPENDED", or empty when the sink is not listed.
    QString state() const;

    // This process's default output is the sink; its default input is the sink's monitor.
    void make_default_output() const;
    void make_default_input() const;

private:
    QString name_;
    int module_ = -1;
};

// Plays a long 440 Hz sine (amplitude 0.5) into a sink until stopped.
class TonePlayer {
public:
    explicit TonePlayer(const QString& sink);
    ~TonePlayer();
    // True once the sink has a running stream from this player.
    bool wait_until_playing(const PrivateSink& sink);

private:
    QTemporaryDir dir_;
    QProcess process_;
};

}  // namespace testing_support
