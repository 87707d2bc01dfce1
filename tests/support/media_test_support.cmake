# Real audio through the test PulseAudio daemon and the synthetic camera; shared by the
# media tests and the benchmarks, whichever of them is built first defines it.
if(NOT TARGET vostrel_media_test_support)
  set(_support ${PROJECT_SOURCE_DIR}/tests/support)
  add_library(vostrel_media_test_support STATIC
    ${_support}/audio_test_support.cpp ${_support}/audio_test_support.h
    ${_support}/child_process.cpp ${_support}/child_process.h
    ${_support}/synthetic_camera.cpp ${_support}/synthetic_camera.h)
  target_link_libraries(vostrel_media_test_support PUBLIC vostrel_core)
  target_include_directories(vostrel_media_test_support PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(vostrel_media_test_support PRIVATE ${VOSTREL_WARNINGS})
endif()
