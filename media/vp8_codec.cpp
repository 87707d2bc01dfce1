#include "media/vp8_codec.h"

#include <opencv2/imgproc.hpp>

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Timestamps in a 90 kHz clock, as video over RTP has them: the frame durations of the
// usual rates (5, 10, 12, 15, 20, 24, 25, 30, 60 fps) are whole ticks. The encoder
// takes the frame rate from the durations; a change of rate shows in the next duration.
constexpr int CLOCK_HZ = 90000;

// libvpx's speed for real-time encoding: -N is a fixed speed N (no automatic change with
// the measured encoding time), higher is faster. Measured at 480x360 and 640x480: -8 costs
// a fifth less time than -6 for under 0.1 dB; faster settings gain little and lose more.
constexpr int CPU_USED = -8;
// A macroblock whose prediction error (sum of squared differences over its 16x16 pixels)
// stays below this, or below the quantizer's own step, is not coded: a still background
// costs nothing. Kept low so that slow real change still gets through.
constexpr unsigned STATIC_THRESHOLD = 100;
// A keyframe may take at most this percentage of an average frame's bits.
constexpr unsigned MAX_INTRA_BITRATE_PCT = 300;

int clamp_fps(int fps) { return std::clamp(fps, 1, 120); }
unsigned clamp_kbps(int kbps) { return static_cast<unsigned>(std::clamp(kbps, 10, 100000)); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Encoder

struct Vp8Encoder::Impl {
    vpx_codec_ctx_t codec{};
    vpx_codec_enc_cfg_t cfg{};
    bool open = false;
    int width = 0;  // the picture's size, as encoded (odd sizes included)
    int height = 0;
    int fps = 0;
    int64_t pts = 0;  // 90 kHz ticks since the encoder was made
    bool keyframe_due = true;
    long long frames = 0;
    cv::Mat padded;  // the picture grown to even sides for the I420 conversion
    cv::Mat i420;

    ~Impl() { close(); }

    void close() {
        if (open) vpx_codec_destroy(&codec);
        open = false;
    }

    bool make(int w, int h, const Vp8EncoderSettings& s) {
        close();
        if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return false;
        cfg.g_w = static_cast<unsigned>(w);
        cfg.g_h = static_cast<unsigned>(h);
        cfg.g_timebase = {1, CLOCK_HZ};
        // Two threads on two cores wait for each other actively and starve the audio.
        cfg.g_threads = 1;
        cfg.g_lag_in_frames = 0;
        cfg.g_pass = VPX_RC_ONE_PASS;
        // No frame depends on probabilities learnt from an earlier one, so a lost or
        // dropped frame costs only the pictures that refer to it.
        cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
        cfg.rc_end_usage = VPX_CBR;
        cfg.rc_target_bitrate = clamp_kbps(s.bitrate_kbps);
        cfg.rc_min_quantizer = 2;
        cfg.rc_max_quantizer = 56;
        // A small buffer of the link's time (ms): the encoder may run at most a fraction of a
        // second ahead of the target, so no burst of large frames builds a queue on the link;
        // it undershoots freely and overshoots little.
        cfg.rc_undershoot_pct = 100;
        cfg.rc_overshoot_pct = 15;
        cfg.rc_buf_initial_sz = 300;
        cfg.rc_buf_optimal_sz = 400;
        cfg.rc_buf_sz = 600;
        // Rather drop a frame than let the buffer run dry.
        cfg.rc_dropframe_thresh = 30;
        cfg.rc_resize_allowed = 0;
        // Keyframes only when asked for (the peer lost one, a recording starts) and the first.
        cfg.kf_mode = VPX_KF_DISABLED;
        if (vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return false;
        open = true;
        const bool controls_ok =
            vpx_codec_control(&codec, VP8E_SET_CPUUSED, CPU_USED) == VPX_CODEC_OK &&
            vpx_codec_control(&codec, VP8E_SET_STATIC_THRESHOLD, STATIC_THRESHOLD) == VPX_CODEC_OK &&
            vpx_codec_control(&codec, VP8E_SET_NOISE_SENSITIVITY, 0u) == VPX_CODEC_OK &&
            vpx_codec_control(&codec, VP8E_SET_TOKEN_PARTITIONS, static_cast<int>(VP8_ONE_TOKENPARTITION)) ==
                VPX_CODEC_OK &&
            vpx_codec_control(&codec, VP8E_SET_MAX_INTRA_BITRATE_PCT, MAX_INTRA_BITRATE_PCT) == VPX_CODEC_OK;
        if (!controls_ok) {
            close();
            return false;
        }
        width = w;
        height = h;
        fps = clamp_fps(s.fps);
        pts = 0;
        keyframe_due = true;
        return true;
    }

    // The target bitrate follows the settings without a new encoder; the frame rate
    // needs no call, it is in the timestamps.
    bool follow(const Vp8EncoderSettings& s) {
        fps = clamp_fps(s.fps);
        const unsigned kbps = clamp_kbps(s.bitrate_kbps);
        if (kbps == cfg.rc_target_bitrate) return true;
        vpx_codec_enc_cfg_t next = cfg;
        next.rc_target_bitrate = kbps;
        if (vpx_codec_enc_config_set(&codec, &next) != VPX_CODEC_OK) return false;
        cfg = next;
        return true;
    }

    // BGR to I420 in `i420`, laid out as libvpx reads it. cvtColor wants even sides: an odd
    // picture is grown by one column or row repeating its edge, and the encoder is told the
    // real size, so the extra pixels only fill the last chroma sample and are not sent.
    void convert(const cv::Mat& bgr) {
        const int even_w = (bgr.cols + 1) & ~1;
        const int even_h = (bgr.rows + 1) & ~1;
        const cv::Mat* source = &bgr;
        if (even_w != bgr.cols || even_h != bgr.rows) {
            cv::copyMakeBorder(bgr, padded, 0, even_h - bgr.rows, 0, even_w - bgr.cols, cv::BORDER_REPLICATE);
            source = &padded;
        }
        cv::cvtColor(*source, i420, cv::COLOR_BGR2YUV_I420);
    }
};

Vp8Encoder::Vp8Encoder() : impl_(std::make_unique<Impl>()) {}
Vp8Encoder::~Vp8Encoder() = default;

long long Vp8Encoder::frames_encoded() const { return impl_->frames; }

std::optional<Vp8Frame> Vp8Encoder::encode(const cv::Mat& bgr, const Vp8EncoderSettings& settings, bool force_keyframe,
                                           bool droppable) {
    if (bgr.empty() || bgr.type() != CV_8UC3 || bgr.dims != 2) return std::nullopt;
    if (bgr.cols > MAX_SIDE || bgr.rows > MAX_SIDE) return std::nullopt;
    Impl& d = *impl_;
    try {
        if (!d.open || bgr.cols != d.width || bgr.rows != d.height) {
            if (!d.make(bgr.cols, bgr.rows, settings)) return std::nullopt;
        } else if (!d.follow(settings)) {
            return std::nullopt;
        }
        d.convert(bgr);
    } catch (const cv::Exception&) {
        return std::nullopt;
    }

    // The planes as cvtColor laid them out, at the even size; libvpx reads the real size
    // from d_w and d_h. (vpx_img_wrap at an odd size would take odd strides and put the
    // chroma planes where they are not.)
    vpx_image_t image;
    if (!vpx_img_wrap(&image, VPX_IMG_FMT_I420, static_cast<unsigned>(d.i420.cols),
                      static_cast<unsigned>(d.i420.rows * 2 / 3), 1, d.i420.data)) {
        return std::nullopt;
    }
    image.d_w = static_cast<unsigned>(bgr.cols);
    image.d_h = static_cast<unsigned>(bgr.rows);

    if (force_keyframe) d.keyframe_due = true;
    vpx_enc_frame_flags_t flags = 0;
    if (d.keyframe_due) {
        flags |= VPX_EFLAG_FORCE_KF;
    } else if (droppable) {
        // Neither a reference picture nor the saved probabilities take anything from it
        // (error resilience already keeps probabilities from passing between frames; the
        // flag says so for this frame whatever the configuration).
        flags |= VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF | VP8_EFLAG_NO_UPD_ENTROPY;
    }
    const auto duration = static_cast<unsigned long>(std::lround(double(CLOCK_HZ) / d.fps));
    const vpx_codec_err_t err = vpx_codec_encode(&d.codec, &image, d.pts, duration, flags, VPX_DL_REALTIME);
    // Time goes on for a dropped frame too: the rate control sees the gap.
    d.pts += static_cast<int64_t>(duration);
    if (err != VPX_CODEC_OK) {
        // The encoder's state after a failure is not known: start afresh next time.
        d.close();
        return std::nullopt;
    }

    std::optional<Vp8Frame> out;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&d.codec, &iter)) {
        // Without lookahead one picture in gives at most one frame out.
        if (pkt->kind != VPX_CODEC_CX_FRAME_PKT || out) continue;
        Vp8Frame frame;
        frame.data =
            QByteArray(static_cast<const char*>(pkt->data.frame.buf), static_cast<qsizetype>(pkt->data.frame.sz));
        frame.keyframe = (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
        frame.droppable = !frame.keyframe && droppable && (pkt->data.frame.flags & VPX_FRAME_IS_DROPPABLE) != 0;
        out = std::move(frame);
    }
    if (!out) return std::nullopt;  // the rate control dropped it; a due keyframe stays due
    if (out->keyframe) d.keyframe_due = false;
    ++d.frames;
    return out;
}

// ---------------------------------------------------------------------------------------
// Keyframe header

std::optional<std::pair<int, int>> vp8_keyframe_size(QByteArrayView frame) {
    if (frame.size() < 10) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
    if ((b[0] & 1) != 0) return std::nullopt;  // an inter frame
    if (b[3] != 0x9d || b[4] != 0x01 || b[5] != 0x2a) return std::nullopt;
    // The two bits above each size are a scaling hint for the display, not part of it.
    const int width = (b[6] | (b[7] << 8)) & 0x3fff;
    const int height = (b[8] | (b[9] << 8)) & 0x3fff;
    return std::pair{width, height};
}

// ---------------------------------------------------------------------------------------
// Decoder

namespace {

// The decoded picture as BGR. cvtColor reads I420 as one block of even sides with packed
// rows, so the planes are copied out of libvpx's strided rows first; an odd side is
// grown by repeating its last column or row and cut off again after the conversion.
cv::Mat bgr_of(const vpx_image_t& img) {
    const int w = static_cast<int>(img.d_w);
    const int h = static_cast<int>(img.d_h);
    const int even_w = (w + 1) & ~1;
    const int even_h = (h + 1) & ~1;
    cv::Mat i420(even_h * 3 / 2, even_w, CV_8UC1);
    uint8_t* y_out = i420.data;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = y_out + size_t(y) * size_t(even_w);
        std::memcpy(row, img.planes[VPX_PLANE_Y] + ptrdiff_t(y) * img.stride[VPX_PLANE_Y], size_t(w));
        if (even_w != w) row[w] = row[w - 1];
    }
    if (even_h != h)
        std::memcpy(y_out + size_t(h) * size_t(even_w), y_out + size_t(h - 1) * size_t(even_w), size_t(even_w));
    // Chroma planes have (w + 1) / 2 samples by (h + 1) / 2 rows: exactly the even sizes' halves.
    const int cw = even_w / 2;
    const int ch = even_h / 2;
    uint8_t* u_out = y_out + size_t(even_w) * size_t(even_h);
    uint8_t* v_out = u_out + size_t(cw) * size_t(ch);
    for (int y = 0; y < ch; ++y) {
        std::memcpy(u_out + size_t(y) * size_t(cw), img.planes[VPX_PLANE_U] + ptrdiff_t(y) * img.stride[VPX_PLANE_U],
                    size_t(cw));
        std::memcpy(v_out + size_t(y) * size_t(cw), img.planes[VPX_PLANE_V] + ptrdiff_t(y) * img.stride[VPX_PLANE_V],
                    size_t(cw));
    }
    cv::Mat bgr;
    cv::cvtColor(i420, bgr, cv::COLOR_YUV2BGR_I420);
    if (even_w != w || even_h != h) bgr = bgr(cv::Rect(0, 0, w, h)).clone();
    return bgr;
}

}  // namespace

struct Vp8Decoder::Impl {
    vpx_codec_ctx_t codec{};
    bool open = false;
    bool waiting_for_keyframe = true;
    int max_side;

    explicit Impl(int side) : max_side(side) {}
    ~Impl() { close(); }

    void close() {
        if (open) vpx_codec_destroy(&codec);
        open = false;
    }

    // The references go with the decoder's context; the next keyframe starts a new one.
    void reset() {
        close();
        waiting_for_keyframe = true;
    }

    Result refuse() {
        reset();
        return {Status::NeedKeyframe, {}};
    }

    bool ensure_open() {
        if (open) return true;
        vpx_codec_dec_cfg_t cfg{};
        cfg.threads = 1;
        if (vpx_codec_dec_init(&codec, vpx_codec_vp8_dx(), &cfg, 0) != VPX_CODEC_OK) return false;
        open = true;
        return true;
    }

    bool side_ok(int side) const { return side > 0 && side <= max_side; }
};

Vp8Decoder::Vp8Decoder(int max_side) : impl_(std::make_unique<Impl>(max_side)) {}
Vp8Decoder::~Vp8Decoder() = default;

void Vp8Decoder::reset() { impl_->reset(); }

Vp8Decoder::Result Vp8Decoder::decode(QByteArrayView frame) {
    Impl& d = *impl_;
    if (frame.isEmpty() || frame.size() > MAX_FRAME_BYTES) return d.refuse();
    const bool keyframe = (static_cast<unsigned char>(frame[0]) & 1) == 0;
    if (keyframe) {
        // The size is checked here, before libvpx allocates anything for it.
        const auto size = vp8_keyframe_size(frame);
        if (!size || !d.side_ok(size->first) || !d.side_ok(size->second)) return d.refuse();
    } else if (d.waiting_for_keyframe) {
        return {Status::NeedKeyframe, {}};
    }
    if (!d.ensure_open()) return d.refuse();

    if (vpx_codec_decode(&d.codec, reinterpret_cast<const uint8_t*>(frame.data()),
                         static_cast<unsigned int>(frame.size()), nullptr, 0) != VPX_CODEC_OK) {
        return d.refuse();
    }
    // libvpx reads past the end of a partition as zeros and goes on; it notes that the
    // picture is damaged, and a damaged reference would spoil every picture after it.
    int corrupted = 0;
    if (vpx_codec_control(&d.codec, VP8D_GET_FRAME_CORRUPTED, &corrupted) != VPX_CODEC_OK || corrupted) {
        return d.refuse();
    }
    if (keyframe) d.waiting_for_keyframe = false;

    const vpx_image_t* img = nullptr;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_image_t* next = vpx_codec_get_frame(&d.codec, &iter)) img = next;
    if (!img) return {Status::NoPicture, {}};
    if (img->fmt != VPX_IMG_FMT_I420 || !d.side_ok(static_cast<int>(img->d_w)) ||
        !d.side_ok(static_cast<int>(img->d_h))) {
        return d.refuse();
    }
    try {
        return {Status::Picture, bgr_of(*img)};
    } catch (const cv::Exception&) {
        return d.refuse();
    }
}
