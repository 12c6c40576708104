# Cross build for 64-bit Arm Linux with Debian's cross compiler; the target's
# libraries (OpenBLAS, GoogleTest, SLEEF) come from Debian's arm64 packages
# installed side by side with the host's (multiarch, under
# /usr/lib/aarch64-linux-gnu). Binaries run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# GCC notes that the passing of some pairs changed in GCC 10; nothing here
# mixes code from before that.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Look for the target's libraries and packages only in the arm64 directories,
# never in the host's (x86_64-linux-gnu); programs come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_PREFIX_PATH /usr/lib/aarch64-linux-gnu/cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake
    /usr/lib/x86_64-linux-gnu/cmake/GTest /usr/lib/x86_64-linux-gnu/openblas-pthread
    /usr/include/x86_64-linux-gnu)

# Test programs run through qemu-user with the arm64 loader and libraries. The
# C and C++ runtimes must come from the cross tool chain's own directory, the
# other libraries from the multiarch one: a program that mixes the tool
# chain's loader with the multiarch C library hangs in its first thread.
find_program(QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64} -L /usr/aarch64-linux-gnu
      -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib:/usr/lib/aarch64-linux-gnu)
endif()
