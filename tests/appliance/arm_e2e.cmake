# End-to-end scenarios of this cross build's updater. The emulated appliance
# needs namespaces, FUSE and root on the build machine, so it and the
# scenarios stay host programs: a nested host build of this tree makes them
# (arm_e2e_tests), pointed at this build's updater, which the appliance
# starts under qemu-arm-static through the target's dynamic loader, with
# the target's libraries and a preloaded library that answers system call
# 405 as the appliance's kernel filter would. The scenarios join this
# build's tests.
find_program(VELA_QEMU_ARM qemu-arm-static REQUIRED)
set(VELA_ARM_LOADER ${CMAKE_FIND_ROOT_PATH}/lib/ld-linux.so.3 CACHE FILEPATH "The target's dynamic loader")

add_library(appliance_syscall405 SHARED ${CMAKE_CURRENT_LIST_DIR}/tools/syscall_405.cpp)
target_link_libraries(appliance_syscall405 PRIVATE vela_flags)

set(_host_dir ${CMAKE_BINARY_DIR}/host-e2e)
include(ExternalProject)
ExternalProject_Add(arm_e2e_host
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${_host_dir}
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=Debug
    -DVELA_ARM_UPDATER=$<TARGET_FILE:updater>
    -DVELA_ARM_EMULATOR=${VELA_QEMU_ARM}
    -DVELA_ARM_LOADER=${VELA_ARM_LOADER}
    "-DVELA_ARM_LIBRARY_DIRS=${CMAKE_FIND_ROOT_PATH}/lib:${VELA_DEPS_ROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}"
    -DVELA_ARM_PRELOAD=$<TARGET_FILE:appliance_syscall405>
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${_host_dir} --target arm_e2e_tests
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  DEPENDS updater appliance_syscall405)

# The nested build's list of scenarios, read when ctest runs.
set(_include ${CMAKE_CURRENT_BINARY_DIR}/arm_e2e_include.cmake)
set(_host_include "${_host_dir}/tests/appliance/arm_e2e_tests[1]_include.cmake")
file(WRITE ${_include}
  "if(EXISTS \"${_host_include}\")\n"
  "  include(\"${_host_include}\")\n"
  "else()\n"
  "  add_test(arm_e2e_tests_NOT_BUILT arm_e2e_tests_NOT_BUILT)\n"
  "endif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include})

# A renamed scenario must not drop out of the ARM suite unseen.
add_test(NAME arm.e2e_patterns
  COMMAND ${CMAKE_COMMAND} -DBINARY=${_host_dir}/tests/appliance/arm_e2e_tests
          -P ${CMAKE_CURRENT_LIST_DIR}/arm_e2e_patterns.cmake)
