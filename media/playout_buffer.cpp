#include "media/playout_buffer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

constexpr double SAMPLES_PER_MS = VOICE_SAMPLE_RATE / 1000.0;
// Blocks are placed in the cadence against the earliest arrival of this window.
constexpr double ANCHOR_WINDOW_MS = 4000.0;
// The lateness percentile looks this far back.
constexpr double LATENESS_WINDOW_MS = 10000.0;
// A block this much later than the one before means the sender paused (muted, or its
// capture stalled) rather than that the network held it: the cadence starts again from it.
constexpr double RESTART_LATENESS_MS = 500.0;
// Sound that falls behind the cadence by more than this per ms of stream, steadily (1 ms
// per 60 ms), comes from a sender that cannot keep up (far beyond any sound card's clock
// error, 0.1 %).
constexpr double FALLING_BEHIND_PER_STREAM_MS = 1.0 / 60.0;
// Stream time the anchor window must span (sixteen 60 ms blocks) before such a trend is
// looked for.
constexpr double TREND_NEEDS_STREAM_MS = 15 * 60.0;
// The first two seconds of sound say little about the network yet.
constexpr double RECEIVED_MS_BEFORE_TARGET_IS_TRUSTED = 33 * 60.0;
// Each underrun adds to the target; the addition wears off while playback goes well.
constexpr double UNDERRUN_MARGIN_STEP_MS = 10.0;
constexpr double UNDERRUN_MARGIN_MAX_MS = 60.0;
constexpr double UNDERRUN_MARGIN_DECAY_PER_STREAM_MS = 0.05 / 60.0;
// The measured level follows each block's reading by a quarter per 60 ms of sound; a
// reading further off than this (a stall, a burst) replaces it.
constexpr double LEVEL_SMOOTHING_PER_60_MS = 0.25;
constexpr double LEVEL_JUMP_MS = 60.0;
// Pitch periods searched for time-scaling and concealment: 100 Hz to 400 Hz voices, and
// two or more periods of anything higher.
constexpr std::size_t MIN_LAG = voice_samples_in_ms(10) / 4;
constexpr std::size_t MAX_LAG = voice_samples_in_ms(10);
// The search steps this many samples first (a 16 kHz grid), then looks closer around
// the best step found.
constexpr std::size_t COARSE_STEP = ORIGINAL_RATE_FACTOR;
constexpr std::size_t CORRELATION_WINDOW = PlayoutBuffer::PIECE_SAMPLES;
constexpr std::size_t SCALE_NEEDS = MAX_LAG + CORRELATION_WINDOW;
// Below this RMS a piece is silence for our purposes (about -54 dBFS).
constexpr double QUIET_RMS = 0.002;
// How well one period must match the next before it is removed or repeated.
constexpr double SHORTEN_MATCH = 0.85;
constexpr double SHORTEN_MATCH_FAR_ABOVE = 0.5;
constexpr double LENGTHEN_MATCH = 0.5;
// Far above the target, shortening may act on every piece.
constexpr double FAR_ABOVE_MS = 100.0;
constexpr std::size_t HISTORY = 2 * (MAX_LAG + CORRELATION_WINDOW);
constexpr std::size_t SPLICE_RAMP = voice_samples_in_ms(2);

double ms_of(std::size_t samples) { return double(samples) / SAMPLES_PER_MS; }

double rms(const float* x, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += double(x[i]) * double(x[i]);
    return n ? std::sqrt(sum / double(n)) : 0.0;
}

struct Match {
    std::size_t lag = 0;
    double score = -1.0;
};

// How well x[0, window) matches x[lag, lag + window), every `stride`th sample of them
// (normalised cross-correlation).
double match_at(const float* x, std::size_t lag, std::size_t window, std::size_t stride) {
    double cross = 0.0, e0 = 0.0, e1 = 0.0;
    for (std::size_t i = 0; i < window; i += stride) {
        const double a = x[i];
        const double b = x[lag + i];
        cross += a * b;
        e0 += a * a;
        e1 += b * b;
    }
    return cross / std::sqrt(std::max(e0 * e1, 1e-18));
}

// The lag at which x[0, window) best matches x[lag, lag + window). x must hold
// MAX_LAG + window samples.
Match best_lag_forward(const float* x, std::size_t window) {
    Match coarse;
    for (std::size_t lag = MIN_LAG; lag <= MAX_LAG; lag += COARSE_STEP) {
        const double score = match_at(x, lag, window, COARSE_STEP);
        if (score > coarse.score) coarse = {lag, score};
    }
    if (COARSE_STEP == 1) return coarse;
    Match best;
    const std::size_t from = std::max(MIN_LAG, coarse.lag - (COARSE_STEP - 1));
    const std::size_t to = std::min(MAX_LAG, coarse.lag + (COARSE_STEP - 1));
    for (std::size_t lag = from; lag <= to; ++lag) {
        const double score = match_at(x, lag, window, 1);
        if (score > best.score) best = {lag, score};
    }
    return best;
}

// A cross-fade weight rising from 0 to 1 over n samples.
float rising(std::size_t i, std::size_t n) {
    return float(0.5 - 0.5 * std::cos(std::numbers::pi * (double(i) + 0.5) / double(n)));
}

}  // namespace

void PlayoutBuffer::push(std::span<const float> block, Clock::time_point arrival) {
    if (block.empty()) return;
    const double now_ms = std::chrono::duration<double, std::milli>(arrival.time_since_epoch()).count();
    const double block_ms = ms_of(block.size());
    const std::size_t cadence_before = _arrivals.size();
    const double lateness = _lateness_of_new_block(now_ms, block.size());
    const bool cadence_restarted = cadence_before > 0 && _arrivals.size() == 1;
    bool fade_in = false;

    // A fresh start, or sound again after the sender paused and we fell silent: hold
    // back the target's worth of silence, so that playing starts at the level aimed for.
    if (!_started || (cadence_restarted && _dry && _available() == 0)) {
        const auto pad = static_cast<std::size_t>(_target_ms * SAMPLES_PER_MS);
        _samples.insert(_samples.end(), pad, 0.0f);
        _figures.samples_consumed -= static_cast<long long>(pad);  // not received sound
        _started = true;
        _level_known = false;
        fade_in = true;
    }
    // The output has played on since its last pull: what is left is less by that much.
    const double since_pull = std::clamp(now_ms - _last_pull_ms, 0.0, ms_of(_last_pull_samples));
    const double level_before = std::max(0.0, buffered_ms() - since_pull);
    const std::size_t first = _samples.size();
    _samples.insert(_samples.end(), block.begin(), block.end());
    if (fade_in) {  // out of the silence without a click
        for (std::size_t i = 0; i < std::min<std::size_t>(SPLICE_RAMP, block.size()); ++i) {
            _samples[first + i] *= float(i) / float(SPLICE_RAMP);
        }
    }
    ++_figures.blocks_pushed;
    _received_ms += block_ms;

    const double level = level_before + (cadence_restarted ? 0.0 : lateness);
    if (!_level_known || std::abs(level - _level_ms) > LEVEL_JUMP_MS) {
        _level_ms = level;
        _level_known = true;
    } else {
        // The same pull per second of sound whatever the block length.
        const double weight = 1.0 - std::pow(1.0 - LEVEL_SMOOTHING_PER_60_MS, block_ms / 60.0);
        _level_ms += weight * (level - _level_ms);
    }

    std::size_t dropped = 0;
    while (buffered_ms() > MAX_BUFFERED_MS && _available() >= std::size_t(PIECE_SAMPLES)) {
        _head += PIECE_SAMPLES;
        dropped += PIECE_SAMPLES;
    }
    if (dropped > 0) {
        _figures.dropped_samples += static_cast<long long>(dropped);
        _figures.blocks_dropped = (_figures.dropped_samples + BLOCK_SAMPLES - 1) / BLOCK_SAMPLES;
        _level_ms -= ms_of(dropped);
        _mark_splice();
    }
    _compact();
    _underrun_margin_ms = std::max(0.0, _underrun_margin_ms - UNDERRUN_MARGIN_DECAY_PER_STREAM_MS * block_ms);
    _update_target();
}

double PlayoutBuffer::_lateness_of_new_block(double now_ms, std::size_t samples) {
    while (!_arrivals.empty() && _arrivals.front().time_ms < now_ms - ANCHOR_WINDOW_MS) _arrivals.pop_front();
    while (!_lateness.empty() && _lateness.front().time_ms < now_ms - LATENESS_WINDOW_MS) _lateness.pop_front();
    // A block is sent once its last sample is captured: it is due when the stream up to
    // its end has played on from the start of the cadence. Counting block ends rather than
    // starts keeps the offset steady when the sender changes its block length.
    const double block_ms = ms_of(samples);
    if (_arrivals.empty()) {
        _origin_ms = now_ms - block_ms;
        _stream_ms = 0.0;
    }
    double stream_ms = _stream_ms + block_ms;
    double offset = now_ms - _origin_ms - stream_ms;
    // Against the cadence the sound keeps: each earlier arrival moved on by how far the
    // sender falls behind over the stream since (0 for a sender that keeps up).
    const double behind = _falling_behind_per_stream_ms();
    if ((behind > 0.0) != _falling_behind) {
        // The lateness seen so far was measured against the other cadence.
        _falling_behind = behind > 0.0;
        _lateness.clear();
    }
    double anchor = offset;
    for (const Arrival& a : _arrivals) anchor = std::min(anchor, a.value_ms + behind * (stream_ms - a.stream_ms));
    if (!_arrivals.empty() && offset - _arrivals.back().value_ms > RESTART_LATENESS_MS) {
        _arrivals.clear();
        _origin_ms = now_ms - block_ms;
        stream_ms = block_ms;
        offset = anchor = 0.0;
    }
    _arrivals.push_back({now_ms, offset, stream_ms, samples});
    _stream_ms = stream_ms;
    const double lateness = offset - anchor;
    _lateness.push_back({now_ms, lateness, stream_ms, samples});
    return lateness;
}

// How many ms the sound falls behind the real-time cadence per ms of stream, when the
// anchor window shows a steady trend: the earliest arrival of its later half against the
// earliest of its earlier half (the earliest ones are those the network held least, so
// jitter does not look like a trend). 0 when the sender keeps up.
double PlayoutBuffer::_falling_behind_per_stream_ms() const {
    if (_arrivals.empty() || _arrivals.back().stream_ms - _arrivals.front().stream_ms < TREND_NEEDS_STREAM_MS) {
        return 0.0;
    }
    const std::size_t half = _arrivals.size() / 2;
    auto earliest = [](auto from, auto to) {
        return *std::min_element(from, to, [](const Arrival& a, const Arrival& b) { return a.value_ms < b.value_ms; });
    };
    const Arrival a = earliest(_arrivals.begin(), _arrivals.begin() + long(half));
    const Arrival b = earliest(_arrivals.begin() + long(half), _arrivals.end());
    if (b.stream_ms <= a.stream_ms) return 0.0;
    const double per_ms = (b.value_ms - a.value_ms) / (b.stream_ms - a.stream_ms);
    return per_ms > FALLING_BEHIND_PER_STREAM_MS ? per_ms : 0.0;
}

void PlayoutBuffer::_update_target() {
    // The lateness that 95 % of the sound (not of the blocks) stays within, so that a
    // window holding both 60 ms blocks and 20 ms frames weighs each by what it carried.
    double p95 = 0.0;
    if (!_lateness.empty()) {
        std::vector<std::pair<double, std::size_t>> values;
        values.reserve(_lateness.size());
        std::size_t total = 0;
        for (const Arrival& a : _lateness) {
            values.emplace_back(a.value_ms, a.samples);
            total += a.samples;
        }
        std::sort(values.begin(), values.end());
        std::size_t below = 0;
        for (const auto& [value, samples] : values) {
            below += samples;
            p95 = value;
            if (20 * below >= 19 * total) break;
        }
    }
    const double period_ms = ms_of(_period_samples);
    double target = p95 + period_ms + _underrun_margin_ms;
    if (_received_ms < RECEIVED_MS_BEFORE_TARGET_IS_TRUSTED) target = std::max(target, INITIAL_TARGET_MS);
    _target_ms = std::clamp(target, period_ms, MAX_BUFFERED_MS / 2);
}

void PlayoutBuffer::pull(float* out, std::size_t n, Clock::time_point now) {
    _last_pull_ms = std::chrono::duration<double, std::milli>(now.time_since_epoch()).count();
    _last_pull_samples = n;
    _period_samples = std::max(_period_samples, std::min<std::size_t>(n, 4 * PIECE_SAMPLES));
    if (!_started) {
        std::fill(out, out + n, 0.0f);
        return;
    }
    std::size_t produced = 0;
    while (produced < n) {
        if (_staged_pos == _staged.size()) _make_piece();
        const std::size_t take = std::min(n - produced, _staged.size() - _staged_pos);
        _emit(out + produced, take);
        produced += take;
    }
}

void PlayoutBuffer::_make_piece() {
    _staged.clear();
    _staged_pos = 0;
    if (_available() == 0) {
        _conceal(PIECE_SAMPLES);
        return;
    }
    if (_dry) {
        _dry = false;
        _mark_splice();
    }
    ++_pieces_since_scale;
    const double excess = _level_ms - _target_ms;
    bool scaled = false;
    if (_level_known && excess > SHORTEN_ABOVE_MS && (_pieces_since_scale >= 2 || excess > FAR_ABOVE_MS)) {
        scaled = _try_shorten(excess);
    } else if (_level_known && excess < -LENGTHEN_BELOW_MS && _pieces_since_scale >= 2) {
        scaled = _try_lengthen();
    }
    if (scaled) {
        _pieces_since_scale = 0;
        return;  // what was staged (perhaps nothing, after a quiet drop) goes out next
    }
    const std::size_t take = std::min<std::size_t>(PIECE_SAMPLES, _available());
    _staged.assign(_at(0), _at(take));
    _consume(take);
}

bool PlayoutBuffer::_try_shorten(double excess_ms) {
    if (_available() < SCALE_NEEDS + PIECE_SAMPLES) return false;
    const float* x = _at(0);
    if (rms(x, PIECE_SAMPLES) < QUIET_RMS) {
        const std::size_t drop = std::min<std::size_t>(
            PIECE_SAMPLES, static_cast<std::size_t>((excess_ms - SHORTEN_ABOVE_MS / 2) * SAMPLES_PER_MS));
        if (drop == 0) return false;
        _consume(drop);
        _figures.dropped_quiet_samples += static_cast<long long>(drop);
        _figures.shortened_samples += static_cast<long long>(drop);
        _level_ms -= ms_of(drop);
        _mark_splice();
        return true;
    }
    const Match m = best_lag_forward(x, CORRELATION_WINDOW);
    if (m.score < (excess_ms > FAR_ABOVE_MS ? SHORTEN_MATCH_FAR_ABOVE : SHORTEN_MATCH)) return false;
    // One period cross-faded into the next: P samples out for 2P in.
    _staged.resize(m.lag);
    for (std::size_t i = 0; i < m.lag; ++i) {
        const float w = rising(i, m.lag);
        _staged[i] = x[i] * (1.0f - w) + x[i + m.lag] * w;
    }
    _consume(2 * m.lag);
    ++_figures.shortened;
    _figures.shortened_samples += static_cast<long long>(m.lag);
    _level_ms -= ms_of(m.lag);
    return true;
}

bool PlayoutBuffer::_try_lengthen() {
    if (_available() < SCALE_NEEDS) return false;
    const float* x = _at(0);
    const Match m = best_lag_forward(x, CORRELATION_WINDOW);
    if (m.score < LENGTHEN_MATCH && rms(x, SCALE_NEEDS) >= QUIET_RMS) return false;
    // A period played, then the next cross-faded back into it, then on from the next:
    // one period played twice.
    _staged.resize(2 * m.lag);
    for (std::size_t i = 0; i < m.lag; ++i) _staged[i] = x[i];
    for (std::size_t i = 0; i < m.lag; ++i) {
        const float w = rising(i, m.lag);
        _staged[m.lag + i] = x[m.lag + i] * (1.0f - w) + x[i] * w;
    }
    _consume(m.lag);
    ++_figures.lengthened;
    _level_ms += ms_of(m.lag);
    return true;
}

void PlayoutBuffer::_conceal(std::size_t n) {
    if (!_dry) {
        _dry = true;
        _conceal_pos = 0;
        ++_figures.underruns;
        _underrun_margin_ms = std::min(UNDERRUN_MARGIN_MAX_MS, _underrun_margin_ms + UNDERRUN_MARGIN_STEP_MS);
        _update_target();
        // The period that best continues what was played last, read backwards.
        std::vector<float> h(_history.begin(), _history.end());
        h.insert(h.begin(), HISTORY - std::min(HISTORY, h.size()), 0.0f);
        std::reverse(h.begin(), h.end());
        const Match m = best_lag_forward(h.data(), CORRELATION_WINDOW);
        _conceal_lag = std::max<std::size_t>(m.lag, MIN_LAG);
        _conceal_period.assign(h.begin(), h.begin() + long(_conceal_lag));
        std::reverse(_conceal_period.begin(), _conceal_period.end());
        _mark_splice();
    }
    _staged.resize(n);
    for (std::size_t i = 0; i < n; ++i, ++_conceal_pos) {
        const double into_fade = double(_conceal_pos) - CONCEAL_HOLD_SAMPLES;
        const double gain = std::clamp(1.0 - into_fade / CONCEAL_FADE_SAMPLES, 0.0, 1.0);
        _staged[i] = float(gain) * _conceal_period[_conceal_pos % _conceal_lag];
        if (gain > 0.0) ++_figures.concealed_samples;
    }
}

void PlayoutBuffer::_emit(float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        float s = _staged[_staged_pos++];
        if (_splice) {
            _ramp_offset = _last_out - s;
            _ramp_left = int(SPLICE_RAMP);
            _splice = false;
        }
        if (_ramp_left > 0) {
            s += _ramp_offset * float(_ramp_left) / float(SPLICE_RAMP);
            --_ramp_left;
        }
        out[i] = s;
        _last_out = s;
    }
    _history.insert(_history.end(), out, out + n);
    if (_history.size() > 2 * HISTORY) _history.erase(_history.begin(), _history.end() - long(HISTORY));
}

void PlayoutBuffer::_consume(std::size_t n) {
    _head += n;
    _figures.samples_consumed += static_cast<long long>(n);
    _compact();
}

void PlayoutBuffer::_compact() {
    if (_head >= std::size_t(VOICE_SAMPLE_RATE) && _head * 2 >= _samples.size()) {
        _samples.erase(_samples.begin(), _samples.begin() + long(_head));
        _head = 0;
    }
}

void PlayoutBuffer::clear() {
    const Figures kept = _figures;
    *this = PlayoutBuffer();
    _figures = kept;
}

double PlayoutBuffer::buffered_ms() const {
    // Made-up sound waiting to go out is no received sound held.
    return ms_of(_available() + (_dry ? 0 : _staged.size() - _staged_pos));
}

double PlayoutBuffer::target_ms() const { return _target_ms; }

PlayoutBuffer::Figures PlayoutBuffer::figures() const {
    Figures f = _figures;
    f.buffered_ms = buffered_ms();
    f.target_ms = _target_ms;
    f.level_ms = _level_ms;
    return f;
}
