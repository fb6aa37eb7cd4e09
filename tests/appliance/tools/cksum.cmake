# The stand-in for the appliance's "/usr/bin/cksum". Optimised whatever the
# build type: the tests checksum sparse files above 1 GiB with it.
add_executable(vela-cksum ${CMAKE_CURRENT_LIST_DIR}/cksum.cpp)
target_link_libraries(vela-cksum PRIVATE vela_flags)
target_compile_options(vela-cksum PRIVATE -O2)
