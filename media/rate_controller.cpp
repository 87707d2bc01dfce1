#include "media/rate_controller.h"

#include "media/media_payload.h"
#include "media/voice_format.h"
#include "net/link_estimate.h"
#include "net/media_transport.h"
#include "net/wire_protocol.h"

#include <algorithm>

namespace {
// Opus: one 20 ms frame per packet, each with our packet header, the chunk's header and
// its sequence number. The original form: one block of 960 floats per packet, every
// 60 ms.
constexpr double OPUS_PACKETS_PER_S = 50;
constexpr double OPUS_PACKET_OVERHEAD_BYTES = double(PACKET_HEADER_SIZE + CHUNK_HEADER_SIZE) + 2;
constexpr double ORIGINAL_PACKETS_PER_S = 1000.0 / 60.0;
constexpr double ORIGINAL_PACKET_BYTES = double(PACKET_HEADER_SIZE + CHUNK_HEADER_SIZE) + ORIGINAL_BLOCK_SAMPLES * 4.0;
// An Opus bitrate is chosen while the target is at least this multiple of its cost.
constexpr double VOICE_ROOM = 1.25;
constexpr std::array VOICE_BITRATES{32000, 16000};
constexpr int VOICE_LEAST_BPS = 10000;
}  // namespace

double wire_bytes_per_s(VoiceForm form, int bitrate_bps) {
    switch (form) {
        case VoiceForm::None: return 0;
        case VoiceForm::Original: return ORIGINAL_PACKETS_PER_S * ORIGINAL_PACKET_BYTES;
        case VoiceForm::Opus: return double(bitrate_bps) / 8.0 + OPUS_PACKETS_PER_S * OPUS_PACKET_OVERHEAD_BYTES;
    }
    return 0;
}

int voice_bitrate_bps(double target_bytes_per_s) {
    for (const int bps : VOICE_BITRATES) {
        if (target_bytes_per_s >= VOICE_ROOM * wire_bytes_per_s(VoiceForm::Opus, bps)) return bps;
    }
    return VOICE_LEAST_BPS;
}

double video_budget_bytes_per_s(double target_bytes_per_s, int voice_bitrate_bps) {
    return std::max(0.0, target_bytes_per_s - wire_bytes_per_s(VoiceForm::Opus, voice_bitrate_bps));
}

RateSample rate_sample(const MediaTransport& transport) {
    RateSample out;
    out.link = transport.link_sample();
    out.backlog_ms = transport.backlog_ms();
    out.audio_dropped = transport.audio_dropped();
    return out;
}

RateController::RateController(Clock::time_point start, Tuning tuning)
    : tuning_(tuning), link_(start, tuning.link), vp8_(tuning.vp8), jpeg_(start, tuning.jpeg) {}

const RateAllocation& RateController::update(Clock::time_point now, const RateSample& sample,
                                             const StreamDemand& demand) {
    // What the link carries is learnt from the start of the call, whatever is sent.
    link_.update(now, sample.link);
    allocation_.target_bytes_per_s = link_.target_bytes_per_s();

    // The voice first. Its bitrate is chosen even while it is muted, so that it speaks up
    // at the right one; muted, it costs nothing.
    if (demand.peer_takes_compressed) allocation_.voice_bitrate_bps = voice_bitrate_bps(allocation_.target_bytes_per_s);
    const double voice_cost = wire_bytes_per_s(demand.voice, allocation_.voice_bitrate_bps);
    // A shared screen would come next; the camera gets what remains.
    allocation_.camera_budget_bytes_per_s = std::max(0.0, allocation_.target_bytes_per_s - voice_cost);

    // JPEG follows the queue, not the budget, and is followed whatever is sent (a VP8
    // encoder that fails falls back to it).
    jpeg_.update(now, sample.backlog_ms, sample.link.acked_bytes_per_s, voice_cost);
    if (sample.audio_dropped > audio_dropped_seen_.value_or(0)) jpeg_.note_audio_dropped(now);
    audio_dropped_seen_ = sample.audio_dropped;
    allocation_.jpeg_step = jpeg_.step();
    allocation_.jpeg = jpeg_.settings();

    if (demand.peer_takes_compressed && demand.video == VideoForm::Vp8) {
        allocate_vp8(now, demand, allocation_.camera_budget_bytes_per_s);
        allocation_.video_on = allocation_.vp8.bitrate_kbps > 0;
        allocation_.video_step = vp8_.step();
        allocation_.video_step_changes = vp8_.changes();
        allocation_.video_fps = allocation_.vp8.fps;
        allocation_.video_width = allocation_.vp8.width;
        allocation_.video_height = allocation_.vp8.height;
    } else {
        allocation_.video_on = demand.video != VideoForm::None;
        allocation_.video_step = jpeg_.step();
        allocation_.video_step_changes = jpeg_.changes();
        allocation_.video_fps = allocation_.jpeg.fps;
        allocation_.video_width = allocation_.jpeg.width;
        allocation_.video_height = allocation_.jpeg.height;
    }
    return allocation_;
}

void RateController::allocate_vp8(Clock::time_point now, const StreamDemand& demand, double budget) {
    if (demand.camera_width > 0) vp8_.set_camera(demand.camera_width, demand.camera_height, demand.camera_fps);
    Vp8EncoderSettings& settings = allocation_.vp8;
    // On a link that has shown its rate (its queue stood once), the pictures are kept
    // small enough to take at most max_picture_wire_s each. The link's measured rate, not
    // the target, sets it: the target follows what is sent, and would shrink with the
    // pictures. Only the budget turns the pictures off, never this bound: the least step
    // may always have what it takes to be entered. On a link near 0.2 Mbit/s the bound at
    // 5 fps lies just below it (a little more so when the rate was measured low), and
    // the pictures, once off, would stay off for the whole call: only the voice is then
    // acknowledged, and nothing shows the link to be faster.
    if (const double link = link_.measured_bytes_per_s(); link > 0) {
        const double least = VideoBitrate::STEPS.back().up_kbps * 1000.0 / 8.0;
        budget = std::min(budget, std::max(least, tuning_.max_picture_wire_s * link * std::max(1, settings.fps)));
    }
    const CompressedVideoSettings& chosen = vp8_.update(now, budget);
    if (chosen.off()) {
        settings.bitrate_kbps = 0;
        return;
    }
    settings.width = chosen.width;
    settings.height = chosen.height;
    settings.fps = chosen.fps;
    settings.bitrate_kbps = chosen.bitrate_kbps;
}
