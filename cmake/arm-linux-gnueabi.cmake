# Cross build for the appliance: 32-bit ARMv7-A, EABI, software floating point.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfloat-abi=soft")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfloat-abi=soft")
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Unit tests run under qemu with the cross toolchain's libraries and the
# ICU and json-c unpacked into VELA_DEPS_ROOT.
if(VELA_DEPS_ROOT)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      qemu-arm-static;-L;/usr/arm-linux-gnueabi;-E;LD_LIBRARY_PATH=${VELA_DEPS_ROOT}/usr/lib/arm-linux-gnueabi)
endif()
