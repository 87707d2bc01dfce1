#pragma once

#include <functional>

// Asks macOS for permission to use the camera and the microphone, each only if it was
// never asked before (camera first), then calls on_complete once. When nothing has to
// be asked (every other platform, or both answers already known) on_complete runs
// before this returns; otherwise it is posted to the GUI thread's event loop after the
// user has answered. The answers themselves are not reported: detection runs anyway
// and finds what the system lets it find.
//
// GUI thread. on_complete must guard itself against its receiver having gone away by
// the time it runs (the prompt can stay open for as long as the user likes).
void _request_macos_av_permissions(std::function<void()> on_complete);
