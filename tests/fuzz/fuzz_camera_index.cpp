// The camera index rule on arbitrary entry texts: never a negative index.

#include "devices/hardware_manager.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString entry = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto index = HardwareManager::parse_camera_index(entry);
    if (index && *index < 0) __builtin_trap();
    return 0;
}
