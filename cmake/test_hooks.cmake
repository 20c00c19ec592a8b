# The test hooks: throwaway keys, the update-host, upload, notice and certificate-authority
# overrides read from the environment, and the installer service's stop points. They belong in a
# test tree and nowhere else: by default only a Debug tree with the tests has them, and every other
# tree (None, RelWithDebInfo, MinSizeRel, a multi-config generator's) leaves them out, so a
# packager who builds and runs the tests ships none. -DORBELINE_TEST_HOOKS=ON asks for them in any
# single-config test tree that is not release-shaped, and in a multi-config tree whose
# configurations are all Debug; configure stops when they are asked for in a release-shaped tree (a
# release type in any case, a multi-config generator with a release configuration, real keys or
# hosts set), in a multi-config tree with any other configuration, or in a tree without the tests.
# A test tree without them skips the cases that need them.
#
# ORBELINE_TEST_HOOKS is AUTO, ON or OFF. AUTO is worked out again at each configure, so a tree
# that changes type or turns its tests off follows; only an asked ON or OFF is kept.
set(ORBELINE_TEST_HOOKS_HELP "Test keys and test-only overrides: AUTO (only in a Debug tree with the tests), ON or OFF")
if(NOT CMAKE_SCRIPT_MODE_FILE)
  # An earlier rule cached its own default as ON in every test tree that was not a Release, under
  # the help text below: such a value was never asked for and gives way to AUTO. A value given on
  # this configure's command line carries CMake's own help text and stands.
  get_property(cached_help CACHE ORBELINE_TEST_HOOKS PROPERTY HELPSTRING)
  if(cached_help STREQUAL "Test keys and test-only overrides (test trees only; never in a release-shaped build)"
     AND ORBELINE_TEST_HOOKS)
    set_property(CACHE ORBELINE_TEST_HOOKS PROPERTY VALUE AUTO)
  endif()
  set(ORBELINE_TEST_HOOKS AUTO CACHE STRING "${ORBELINE_TEST_HOOKS_HELP}")
  set_property(CACHE ORBELINE_TEST_HOOKS PROPERTY TYPE STRING)
  set_property(CACHE ORBELINE_TEST_HOOKS PROPERTY HELPSTRING "${ORBELINE_TEST_HOOKS_HELP}")
  set_property(CACHE ORBELINE_TEST_HOOKS PROPERTY STRINGS AUTO ON OFF)
elseif(NOT DEFINED ORBELINE_TEST_HOOKS)
  set(ORBELINE_TEST_HOOKS AUTO)
endif()
if(NOT DEFINED ORBELINE_TESTS)
  set(ORBELINE_TESTS ON)
endif()

set(ORBELINE_RELEASE_SHAPED OFF)
foreach(setting ORBELINE_RELEASE_KEY ORBELINE_BUNDLE_KEY ORBELINE_UPDATE_HOST ORBELINE_UPLOAD_BASES ORBELINE_BUNDLE_SIGNING_KEY)
  if(NOT "${${setting}}" STREQUAL "")
    set(ORBELINE_RELEASE_SHAPED ON)
    set(ORBELINE_RELEASE_SETTING ${setting})
  endif()
endforeach()
string(TOLOWER "${CMAKE_BUILD_TYPE}" build_type)
if(build_type STREQUAL "release")
  set(ORBELINE_RELEASE_SHAPED ON)
  set(ORBELINE_RELEASE_SETTING "CMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}")
endif()
# A multi-config generator ignores CMAKE_BUILD_TYPE and compiles every configuration with the same
# hooks, so its tree counts by its configurations alone (run on its own, a given
# CMAKE_CONFIGURATION_TYPES stands for such a tree).
if(CMAKE_SCRIPT_MODE_FILE)
  set(multi_config OFF)
  if(NOT "${CMAKE_CONFIGURATION_TYPES}" STREQUAL "")
    set(multi_config ON)
  endif()
else()
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
endif()
set(not_debug_configurations)
foreach(configuration IN LISTS CMAKE_CONFIGURATION_TYPES)
  string(TOLOWER "${configuration}" lowered)
  if(lowered STREQUAL "release")
    set(ORBELINE_RELEASE_SHAPED ON)
    set(ORBELINE_RELEASE_SETTING "the ${configuration} configuration of CMAKE_CONFIGURATION_TYPES")
  endif()
  if(NOT lowered STREQUAL "debug")
    list(APPEND not_debug_configurations ${configuration})
  endif()
endforeach()
if(multi_config AND "${CMAKE_CONFIGURATION_TYPES}" STREQUAL "")
  set(not_debug_configurations "(none named)")
endif()

# From here on ORBELINE_TEST_HOOKS is the worked-out ON or OFF (a normal variable over the cached
# choice), which the rest of the build reads.
string(TOUPPER "${ORBELINE_TEST_HOOKS}" asked)
if(asked STREQUAL "AUTO" OR asked STREQUAL "")
  set(ORBELINE_TEST_HOOKS OFF)
  if(ORBELINE_TESTS AND NOT ORBELINE_RELEASE_SHAPED AND NOT multi_config AND build_type STREQUAL "debug")
    set(ORBELINE_TEST_HOOKS ON)
  endif()
elseif(ORBELINE_TEST_HOOKS)
  set(ORBELINE_TEST_HOOKS ON)
else()
  set(ORBELINE_TEST_HOOKS OFF)
endif()

if(ORBELINE_TEST_HOOKS AND ORBELINE_RELEASE_SHAPED)
  message(FATAL_ERROR "ORBELINE_TEST_HOOKS is on in a release-shaped build (${ORBELINE_RELEASE_SETTING}): "
                      "configure it with -DORBELINE_TEST_HOOKS=AUTO or OFF")
endif()
if(ORBELINE_TEST_HOOKS AND multi_config AND not_debug_configurations)
  string(REPLACE ";" ", " not_debug_configurations "${not_debug_configurations}")
  message(FATAL_ERROR "ORBELINE_TEST_HOOKS is on in a multi-config tree with configurations other than Debug "
                      "(${not_debug_configurations}): configure it with -DORBELINE_TEST_HOOKS=AUTO or OFF, or "
                      "with -DCMAKE_CONFIGURATION_TYPES=Debug")
endif()
if(ORBELINE_TEST_HOOKS AND NOT ORBELINE_TESTS)
  message(FATAL_ERROR "ORBELINE_TEST_HOOKS is on in a tree without the tests: configure it with "
                      "-DORBELINE_TEST_HOOKS=AUTO or OFF, or build the tests with -DORBELINE_TESTS=ON")
endif()
# Run on its own (cmake -D... -P test_hooks.cmake), it says what a tree so configured would get.
if(CMAKE_SCRIPT_MODE_FILE)
  message(STATUS "ORBELINE_TEST_HOOKS=${ORBELINE_TEST_HOOKS}")
endif()
