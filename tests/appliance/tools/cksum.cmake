# The stand-in for the appliance's "/usr/bin/cksum". Optimised whatever the
# build type: the tests checksum sparse files above 1 GiB with it.
#
# In a cross build it is built for the build machine: the tests under
# qemu-user start it with execve, which the host kernel runs natively, while
# a target binary would need binfmt_misc.
if(CMAKE_CROSSCOMPILING)
  set(_werror)
  if(VELA_WERROR)
    set(_werror -Werror)
  endif()
  set(_cksum ${CMAKE_CURRENT_BINARY_DIR}/host-tools/vela-cksum)
  add_custom_command(OUTPUT ${_cksum}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/host-tools
    COMMAND c++ -std=c++20 -O2 -Wall -Wextra ${_werror} -D_FILE_OFFSET_BITS=64
            ${CMAKE_CURRENT_LIST_DIR}/cksum.cpp -o ${_cksum}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/cksum.cpp
    COMMENT "Building the cksum stand-in for the build machine")
  add_custom_target(vela-cksum DEPENDS ${_cksum})
  set(VELA_CKSUM_PATH ${_cksum})
else()
  add_executable(vela-cksum ${CMAKE_CURRENT_LIST_DIR}/cksum.cpp)
  target_link_libraries(vela-cksum PRIVATE vela_flags)
  target_compile_options(vela-cksum PRIVATE -O2)
  set(VELA_CKSUM_PATH $<TARGET_FILE:vela-cksum>)
endif()
