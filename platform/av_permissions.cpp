// Platforms without a capture permission prompt: nothing to ask.

#include "platform/av_permissions.h"

void _request_macos_av_permissions(std::function<void()> on_complete) {
    if (on_complete) on_complete();
}
