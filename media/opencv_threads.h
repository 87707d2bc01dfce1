#pragma once

// OpenCV splits a picture's colour conversion and scaling over a pool of worker threads.
// Our pictures are small (640x480 at most) and the call already keeps a thread per stream
// busy; on two cores the pool's threads spin waiting for each other and cost more than
// they save (measured in a call: a fifth of the media thread's time went to the pool's
// spinning). Called once at start-up, before any thread uses OpenCV.
void run_opencv_single_threaded();
