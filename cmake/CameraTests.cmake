# How many whole cameras the tests may run at once, and how a test says it runs one.
#
# A test that starts whole daemons (tavrind, korrel, plimond with their stand-ins) takes
# one camera slot:
#
#   camera_discover_tests(my_process_test PROPERTIES TIMEOUT 180)
#   set_tests_properties(MyCheck PROPERTIES TIMEOUT 300 ${CAMERA_TEST})
#
# ctest then runs at most CAMERA_TEST_SLOTS of them side by side (the other tests fill the
# remaining cores). A test that spends most of its time waiting on a daemon's own timer
# takes half a slot (camera_discover_tests' WAITING, ${CAMERA_WAITING_TEST}). Each camera
# lives under its own temporary root with free ports, its multicast in a network namespace
# and its motion segment in an IPC namespace of its own, so nothing but CPU keeps them
# apart. What is truly one per machine (the Wine prefix's
# registry, the host's motion segment when there is no namespace) keeps a named
# RESOURCE_LOCK beside the slot.
#
# The slots come from a ctest resource file written here; ctest reads it through
# CTEST_RESOURCE_SPEC_FILE whether or not it runs from a preset. Without one the groups
# would not be enforced at all, so the file is always written.

# A camera test under AddressSanitizer keeps under a core busy on average but needs more in
# bursts (tavrind's encoders, the peers decoding): a quarter of the cores, and two on a
# smaller machine of two cores or more (tavrind's wait for its encoder is long enough for
# two cameras on two cores, and much of each test's time is waiting on its peers). Other
# builds (ThreadSanitizer, several times slower; Wine) one on a machine of up to seven.
cmake_host_system_information(RESULT camera_host_cores QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR camera_default_slots "${camera_host_cores} / 4")
set(camera_least_slots 1)
if(CAMERA_SANITIZE)
  set(camera_least_slots 2)
endif()
if(camera_default_slots LESS camera_least_slots)
  set(camera_default_slots ${camera_least_slots})
endif()
if(camera_default_slots GREATER camera_host_cores)
  set(camera_default_slots ${camera_host_cores})
endif()
set(CAMERA_TEST_SLOTS ${camera_default_slots} CACHE STRING
    "Whole-camera tests ctest may run at once (scripts/test sets it from the cores it may use)")
if(NOT CAMERA_TEST_SLOTS MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "CAMERA_TEST_SLOTS must be a positive number, not '${CAMERA_TEST_SLOTS}'")
endif()

# One pool of half slots: ctest spreads what tests take over the instances of a resource, so
# with one instance per slot two half-slot tests on two slots kept every whole camera out.
math(EXPR camera_halves "${CAMERA_TEST_SLOTS} * 2")
set(CTEST_RESOURCE_SPEC_FILE ${CMAKE_BINARY_DIR}/camera-slots.json)
file(CONFIGURE OUTPUT ${CTEST_RESOURCE_SPEC_FILE}
     CONTENT "{\"version\":{\"major\":1,\"minor\":0},\"local\":[{\"cameras\":[{\"id\":\"halves\",\"slots\":${camera_halves}}]}]}\n")

# The properties of a test that runs a whole camera (append to PROPERTIES). The slots bound
# how long the cameras take in all, so they start first, in the order declared (a COST holds
# over ctest's measured times): in the order of declaration the first camera came after
# some 250 other tests, with the slots empty for the stage's first minute. ctest moves on to
# other tests whenever the slots are full.
set(CAMERA_TEST RESOURCE_GROUPS cameras:2 COST 1000)
# A whole-camera test that keeps under a quarter of a core busy on an idle machine, because
# it waits on a daemon's own timer (a reconnect pause, a service time-out, a storage poll, a
# silent client's eviction), takes half a slot: two of them in the place of a whole camera.
# Whole slots, they held the other cameras up for minutes with the cores idle.
set(CAMERA_WAITING_TEST RESOURCE_GROUPS cameras:1 COST 1000)

# gtest_discover_tests for a whole-camera test program:
#
#   camera_discover_tests(my_process_test [DISCOVERY_MODE PRE_TEST]
#                         [WAITING "Suite.AWaitingTest:Suite.Another"] PROPERTIES TIMEOUT 180)
#
# The tests WAITING names (a gtest filter) take half a slot, the others a whole one.
function(camera_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "WAITING" "PROPERTIES")
  if(arg_WAITING)
    gtest_discover_tests(${target} ${arg_UNPARSED_ARGUMENTS} TEST_FILTER "${arg_WAITING}"
                         PROPERTIES ${arg_PROPERTIES} ${CAMERA_WAITING_TEST})
    gtest_discover_tests(${target} ${arg_UNPARSED_ARGUMENTS} TEST_FILTER "-${arg_WAITING}"
                         PROPERTIES ${arg_PROPERTIES} ${CAMERA_TEST})
  else()
    gtest_discover_tests(${target} ${arg_UNPARSED_ARGUMENTS} PROPERTIES ${arg_PROPERTIES} ${CAMERA_TEST})
  endif()
endfunction()
