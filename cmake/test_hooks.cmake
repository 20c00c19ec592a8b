# The test hooks: throwaway keys, the update-host, upload, notice and certificate-authority
# overrides read from the environment, and the installer service's stop points. Every tree that
# builds the tests has them by default, so a developer's tree runs every case; a release-shaped
# build (a Release type, or real keys or hosts set) never carries them, and configure stops if
# asked to. A test tree configured without them skips the cases that need them.
set(ORBELINE_RELEASE_SHAPED OFF)
foreach(setting ORBELINE_RELEASE_KEY ORBELINE_BUNDLE_KEY ORBELINE_UPDATE_HOST ORBELINE_UPLOAD_BASES ORBELINE_BUNDLE_SIGNING_KEY)
  if(NOT "${${setting}}" STREQUAL "")
    set(ORBELINE_RELEASE_SHAPED ON)
    set(ORBELINE_RELEASE_SETTING ${setting})
  endif()
endforeach()
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(ORBELINE_RELEASE_SHAPED ON)
  set(ORBELINE_RELEASE_SETTING CMAKE_BUILD_TYPE=Release)
endif()
set(ORBELINE_TEST_HOOKS_DEFAULT OFF)
if(ORBELINE_TESTS AND NOT ORBELINE_RELEASE_SHAPED)
  set(ORBELINE_TEST_HOOKS_DEFAULT ON)
endif()
option(ORBELINE_TEST_HOOKS "Test keys and test-only overrides (test trees only; never in a release-shaped build)"
       ${ORBELINE_TEST_HOOKS_DEFAULT})
if(ORBELINE_TEST_HOOKS AND ORBELINE_RELEASE_SHAPED)
  message(FATAL_ERROR "ORBELINE_TEST_HOOKS is on in a release-shaped build (${ORBELINE_RELEASE_SETTING}): "
                      "configure it with -DORBELINE_TEST_HOOKS=OFF")
endif()
# Run on its own (cmake -D... -P test_hooks.cmake), it says what a tree so configured would get.
if(CMAKE_SCRIPT_MODE_FILE)
  message(STATUS "ORBELINE_TEST_HOOKS=${ORBELINE_TEST_HOOKS}")
endif()
