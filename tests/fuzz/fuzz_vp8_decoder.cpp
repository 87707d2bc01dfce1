// The VP8 decoder fed what a peer could send: the input is cut into frames, each led by
// a two-byte little-endian length (a length past the end takes the rest), and all go to
// one decoder that allows 4096 pixels a side. libvpx is not instrumented; what this
// catches is a crash, a read past a frame in our code, an allocation beyond the fuzzer's
// memory limit (a size that got past the header check), a picture of another size than
// its keyframe announced, and a picture from an inter frame while the decoder should
// have been waiting for a keyframe.

#include "media/vp8_codec.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Vp8Decoder decoder(4096);
    bool waiting = true;                         // no keyframe decoded since the start or a refusal
    std::optional<std::pair<int, int>> current;  // the size of the keyframe the stream started from
    size_t at = 0;
    while (at < size) {
        size_t length = data[at];
        if (at + 1 < size) length |= size_t(data[at + 1]) << 8;
        at += 2;
        if (at > size) at = size;
        length = std::min(length, size - at);
        // Each frame in a buffer of its own size, so that reading past it is caught.
        auto frame = std::make_unique<char[]>(length + 1);
        if (length > 0) std::memcpy(frame.get(), data + at, length);
        at += length;
        const QByteArrayView view(frame.get(), static_cast<qsizetype>(length));

        const auto announced = vp8_keyframe_size(view);
        const bool inter = length > 0 && (static_cast<unsigned char>(frame[0]) & 1) != 0;
        const auto result = decoder.decode(view);
        switch (result.status) {
            case Vp8Decoder::Status::NeedKeyframe:
                if (!result.bgr.empty()) __builtin_trap();
                waiting = true;
                current.reset();
                break;
            case Vp8Decoder::Status::NoPicture:
                if (!result.bgr.empty()) __builtin_trap();
                if (waiting && !announced) __builtin_trap();
                if (announced) current = announced;
                waiting = false;
                break;
            case Vp8Decoder::Status::Picture: {
                if (inter && waiting) __builtin_trap();
                if (!inter && !announced) __builtin_trap();  // a keyframe bit without a keyframe header
                if (announced) current = announced;
                if (!current) __builtin_trap();
                if (result.bgr.type() != CV_8UC3 || result.bgr.cols != current->first ||
                    result.bgr.rows != current->second) {
                    __builtin_trap();
                }
                waiting = false;
                break;
            }
        }
    }
    return 0;
}
