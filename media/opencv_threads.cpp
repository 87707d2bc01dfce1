#include "media/opencv_threads.h"

#include <opencv2/core/utility.hpp>

void run_opencv_single_threaded() {
    // 0: every function runs on the thread that calls it, without the pool.
    cv::setNumThreads(0);
}
