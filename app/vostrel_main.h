#pragma once

namespace vostrel {

// The program's entry routine: application object, splash, main window, event loop.
// Returns the event loop's exit status.
int main(int& argc, char** argv);

// True when a display is there to show windows on (or a Qt platform was chosen).
bool display_available();

}  // namespace vostrel
