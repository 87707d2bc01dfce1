#pragma once

// How fast each stream of a call may send: one place for what the link carries and for
// what every stream gets of it.
//
// Fed a sample of the sender's figures each tick (what the kernel and the send queue
// report now) and what the streams are (StreamDemand), it gives a snapshot for every
// stream (RateAllocation). Its parts:
//   - LinkEstimate sets the target: what the encoders together may send;
//   - the target is shared out by priority (PRIORITY): the voice first, at the Opus
//     bitrate the target has room for, then a shared screen (not yet sent), then the
//     camera, which gets what remains, then file data (not yet sent);
//   - the camera's share is turned into a VP8 step (VideoBitrate) or, for JPEG, which
//     follows the send queue's backlog rather than a budget, a step of VideoRate's ladder.
// What a stream costs on the wire is said once, by wire_bytes_per_s().
//
// Plain logic with the time passed in. The camera sender runs it a few times a second on
// its thread; what the microphone sender's thread needs of it goes through one
// VoiceRateHandOver.

#include "media/video_bitrate.h"
#include "media/video_rate.h"
#include "media/vp8_codec.h"
#include "net/link_estimate.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

class MediaTransport;

// The streams, in the order in which they are served.
enum class StreamKind { Voice, Screen, Camera, FileData };

enum class VoiceForm {
    None,      // no microphone, or muted: it costs nothing
    Original,  // the 60 ms float blocks every peer decodes
    Opus,
};

enum class VideoForm { None, Jpeg, Vp8 };

// Bytes per second a voice stream costs in the target's terms (bytes the peer
// acknowledges: our packet and chunk headers count, the IPv4 and TCP headers do not, as
// the target is measured without them).
double wire_bytes_per_s(VoiceForm form, int bitrate_bps);

// Opus at 32 kbit/s while the target has room for it, 16 and then 10 kbit/s (the least)
// on a link too slow for the voice.
int voice_bitrate_bps(double target_bytes_per_s);
// What remains of the target for the pictures once Opus at that bitrate has its share; 0
// or more.
double video_budget_bytes_per_s(double target_bytes_per_s, int voice_bitrate_bps);

// What the streams of the call are at this moment.
struct StreamDemand {
    VoiceForm voice = VoiceForm::Original;
    // While the peer has announced nothing compressed, the link is followed all the same
    // (its announcement may come a moment later) but no bitrate is chosen.
    bool peer_takes_compressed = false;
    VideoForm video = VideoForm::Jpeg;
    // What the open camera gives; 0 for a figure not known (or no camera).
    int camera_width = 0;
    int camera_height = 0;
    int camera_fps = 0;
};

// The sender's figures at one tick.
struct RateSample {
    LinkSample link;  // for the target
    // What waits to be sent as time at the current rate, pictures just posted included
    // (SendQueue::backlog_ms): the JPEG steps follow it.
    double backlog_ms = 0;
    // Audio dropped at the sender since the call began (SendQueue::Counters).
    int64_t audio_dropped = 0;
};

// The figures of the call's way out to the peer now (any thread).
RateSample rate_sample(const MediaTransport& transport);

// What each stream may send, as decided at the last tick.
struct RateAllocation {
    static constexpr std::array<StreamKind, 4> PRIORITY{StreamKind::Voice, StreamKind::Screen, StreamKind::Camera,
                                                        StreamKind::FileData};
    // What the encoders together may send, bytes per second.
    double target_bytes_per_s = 0;
    // The Opus bitrate; the voice's budget in the target is what it costs at that rate.
    int voice_bitrate_bps = DEFAULT_VOICE_BPS;
    // The camera's budget (VP8: what the target leaves it), bytes per second.
    double camera_budget_bytes_per_s = 0;
    // VP8's settings (bitrate 0: no picture is to be made now).
    Vp8EncoderSettings vp8;
    // JPEG: the step of VideoRate::LADDER and its settings.
    int jpeg_step = 0;
    VideoSettings jpeg;
    // Whether the camera's pictures are to be made at all (the send queue still gates
    // each one).
    bool video_on = true;
    // The step in use for the form being sent (VideoBitrate's while VP8 is sent), and how
    // often it has changed.
    int video_step = 0;
    int64_t video_step_changes = 0;
    int video_fps = VideoSettings{}.fps;
    int video_width = VideoSettings{}.width;
    int video_height = VideoSettings{}.height;

    static constexpr int DEFAULT_VOICE_BPS = 24000;  // until the link has been followed once
};

// The one hand-over of the allocation to the microphone sender's thread. One writer (the
// thread that runs the controller) and any readers; each figure is a single atomic value,
// read whole, and a reader needs only the latest (a bitrate a tick old is as good).
class VoiceRateHandOver {
public:
    void publish(const RateAllocation& allocation) {
        voice_bps_.store(allocation.voice_bitrate_bps, std::memory_order_relaxed);
    }
    int voice_bitrate_bps() const { return voice_bps_.load(std::memory_order_relaxed); }

private:
    std::atomic<int> voice_bps_{RateAllocation::DEFAULT_VOICE_BPS};
};

class RateController {
public:
    using Clock = std::chrono::steady_clock;

    struct Tuning {
        LinkEstimate::Tuning link;
        VideoBitrate::Tuning vp8;
        VideoRate::Tuning jpeg;
        // The longest a VP8 picture may take on the wire at the link's measured rate: a
        // picture holds the voice behind it for as long as it takes.
        double max_picture_wire_s = 0.04;
    };

    explicit RateController(Clock::time_point start) : RateController(start, Tuning{}) {}
    RateController(Clock::time_point start, Tuning tuning);

    const RateAllocation& update(Clock::time_point now, const RateSample& sample, const StreamDemand& demand);

    // A JPEG picture just made with the allocation's settings, of `bytes`: teaches what
    // each step costs. And one that was due but not made, for want of room.
    void note_picture(int64_t bytes) { jpeg_.note_frame(bytes); }
    void note_picture_skipped() { jpeg_.note_frame_skipped(); }

    const RateAllocation& allocation() const { return allocation_; }
    const LinkEstimate& link() const { return link_; }

private:
    void allocate_vp8(Clock::time_point now, const StreamDemand& demand, double budget);

    Tuning tuning_;
    LinkEstimate link_;
    VideoBitrate vp8_;
    VideoRate jpeg_;
    std::optional<int64_t> audio_dropped_seen_;
    RateAllocation allocation_;
};
