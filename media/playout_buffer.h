#pragma once

// The receiving side's adaptive playout buffer: blocks of received sound go in as they
// arrive from the network (60 ms blocks of the float codec, 20 ms decoded frames, or any
// whole number of 10 ms pieces), the output callback takes samples out in small pieces.
// Plain logic with no device and no thread of its own: the owner locks around every call,
// and tests feed it simulated arrival schedules.
//
// Why our own and not speexdsp's jitter buffer: the wire carries no timestamps or sequence
// numbers, only whole blocks in order over TCP, so nothing is ever lost or reordered and
// the one thing to decide is how much to hold. Speex's buffer works on timestamped
// packets pulled once per packet period; it would need fabricated timestamps, and it
// leaves concealment and time-scaling to the caller, which is where the work is. What
// this does instead (in the manner of NetEq's delay manager and its accelerate / expand
// steps):
//  - the sender's cadence is counted in stream time, not in blocks: each block is sent
//    once its last sample is captured, so it is expected when the stream up to its end
//    has had time to be captured. A sender of 20 ms frames and one of 60 ms blocks on the
//    same link therefore see the same lateness, and a switch from one to the other is no
//    lateness;
//  - each block's lateness is its arrival measured against that steady-clock model,
//    anchored at the earliest arrival of the last few seconds (so that the sender's clock
//    running fast or slow against ours only moves the anchor); a sender whose sound comes
//    steadily slower than real time (a link too slow for the audio, where the sender
//    drops blocks) is measured against the pace its sound actually keeps, since no buffer
//    can make up for sound that never comes and waiting for it only adds delay;
//  - the target is the 95th percentile of the lateness over the last ten seconds, each
//    block weighted by its length (the share of the sound that comes that late), plus one
//    output period, and never less than one output period. It is what the buffer is to
//    hold just before a block is due, its low point, from which each block lifts it by
//    its own length: shorter blocks play at a shorter delay;
//  - the level the buffer would have had at each block's expected arrival is compared
//    with the target: above it, 10 ms pieces are shortened (quiet ones dropped, others
//    lose one pitch period with a cross-fade, so that a steady tone loses nothing
//    audible); below it, one pitch period is repeated the same way;
//  - when the buffer runs dry the last pitch period is repeated while it fades out, then
//    silence; every splice is smoothed so that no sample jumps.

#include "media/voice_format.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <span>
#include <vector>

class PlayoutBuffer {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int BLOCK_SAMPLES = voice_samples_in_ms(60);  // an original-form block
    static constexpr int FRAME_SAMPLES = voice_samples_in_ms(20);  // a decoded Opus frame
    static constexpr int PIECE_SAMPLES = voice_samples_in_ms(10);  // the unit of every decision
    static constexpr double BLOCK_MS = 60.0;
    // Beyond this much buffered sound the oldest is dropped, 10 ms at a time (a peer that
    // keeps sending faster than real time).
    static constexpr double MAX_BUFFERED_MS = 1000.0;
    // Used as the target until two seconds of sound have arrived, whatever the blocks'
    // length.
    static constexpr double INITIAL_TARGET_MS = 40.0;
    // Shortening starts this far above the target, lengthening this far below it.
    static constexpr double SHORTEN_ABOVE_MS = 12.0;
    static constexpr double LENGTHEN_BELOW_MS = 4.0;
    // A concealment repeats the last pitch period at full level for a moment (a short
    // underrun is bridged without a gap), then fades it out to silence.
    static constexpr int CONCEAL_HOLD_SAMPLES = voice_samples_in_ms(40);
    static constexpr int CONCEAL_FADE_SAMPLES = voice_samples_in_ms(80);

    struct Figures {
        double buffered_ms = 0;               // sound held now
        double target_ms = 0;                 // what the buffer steers toward (level at a block's expected arrival)
        double level_ms = 0;                  // that level as measured
        long long blocks_pushed = 0;          // pushes, of any length
        long long dropped_samples = 0;        // sound dropped at the cap (oldest first, by 10 ms pieces)
        long long blocks_dropped = 0;         // that in 60 ms blocks' worth, a part counting as one
        long long samples_consumed = 0;       // samples of received sound taken out to be played
        long long underruns = 0;              // times the buffer ran dry while playing
        long long concealed_samples = 0;      // samples made up while dry (not the silence after the fade)
        long long dropped_quiet_samples = 0;  // quiet samples dropped to shorten the delay
        long long shortened = 0;              // pitch periods removed
        long long lengthened = 0;             // pitch periods repeated
        long long shortened_samples = 0;      // all samples removed to shorten (quiet drops included)
    };

    // One block of received samples that arrived at `arrival`: any length (60 ms for
    // an original block, 20 ms for a decoded frame, a concealment's whole 10 ms pieces), and the
    // length may change from one block to the next.
    void push(std::span<const float> block, Clock::time_point arrival);

    // Fills `out` with the next `n` samples of sound: received sound, shortened or
    // lengthened toward the target, made up while dry, silence before the first block.
    // `now`: when the output asked for them (places the level between two pulls).
    void pull(float* out, std::size_t n, Clock::time_point now);

    // Forgets everything, as after a fresh start.
    void clear();

    double buffered_ms() const;
    double target_ms() const;
    Figures figures() const;

private:
    struct Arrival {
        double time_ms;
        double value_ms;          // the offset from the cadence, or the lateness
        double stream_ms = 0;     // where the block ends in the cadence's stream time
        std::size_t samples = 0;  // the block's length (the lateness's weight)
    };

    double _lateness_of_new_block(double now_ms, std::size_t samples);
    double _falling_behind_per_stream_ms() const;
    void _update_target();
    void _make_piece();
    bool _try_shorten(double excess_ms);
    bool _try_lengthen();
    void _conceal(std::size_t n);
    void _emit(float* out, std::size_t n);
    void _mark_splice() { _splice = true; }
    std::size_t _available() const { return _samples.size() - _head; }
    const float* _at(std::size_t i) const { return _samples.data() + _head + i; }
    void _consume(std::size_t n);
    void _compact();

    // Received sound not yet played: _samples[_head ...].
    std::vector<float> _samples;
    std::size_t _head = 0;
    // Sound made ready for the output (a piece, as is or time-scaled).
    std::vector<float> _staged;
    std::size_t _staged_pos = 0;
    // The last output samples, for concealment.
    std::vector<float> _history;

    bool _started = false;
    bool _dry = false;             // concealing or silent after running dry
    std::size_t _conceal_pos = 0;  // samples concealed in this dry run
    std::size_t _conceal_lag = 0;
    std::vector<float> _conceal_period;

    // Smoothing of splices: an offset that decays to zero over a few samples.
    bool _splice = false;
    float _last_out = 0.0f;
    float _ramp_offset = 0.0f;
    int _ramp_left = 0;

    // The arrival model: blocks are expected at _origin_ms plus the stream time up to their
    // end; _stream_ms is that of the last block.
    double _origin_ms = 0;
    double _stream_ms = 0;
    double _received_ms = 0;        // all sound pushed since the start
    std::deque<Arrival> _arrivals;  // the anchor window
    std::deque<Arrival> _lateness;  // the percentile window
    bool _falling_behind = false;   // the sender was last seen not keeping up
    double _target_ms = INITIAL_TARGET_MS;
    double _level_ms = 0;  // smoothed level at expected arrival
    bool _level_known = false;
    double _underrun_margin_ms = 0;               // raised by each underrun, decays while playing well
    std::size_t _period_samples = PIECE_SAMPLES;  // the largest pull seen
    double _last_pull_ms = 0;
    std::size_t _last_pull_samples = 0;
    int _pieces_since_scale = 0;

    Figures _figures;
};
