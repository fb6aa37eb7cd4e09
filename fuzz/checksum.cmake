# libFuzzer target of the checksum list's line and trailer parsers.
add_executable(checksum_line_fuzz ${CMAKE_CURRENT_LIST_DIR}/checksum_line_fuzz.cpp)
target_link_libraries(checksum_line_fuzz PRIVATE vela)
target_compile_options(checksum_line_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(checksum_line_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
