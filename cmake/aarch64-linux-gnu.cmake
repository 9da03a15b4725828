# Cross-build for the camera (64-bit Arm, glibc) on a Debian 12 host:
#
#   cmake -S . -B build-aarch64 -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake \
#         -DCMAKE_BUILD_TYPE=Release -DVEXO_STATIC=ON -DVEXO_BENCH=OFF -DVEXO_FUZZ=OFF
#
# Needs Debian's cross compiler (crossbuild-essential-arm64) and the libraries'
# -dev packages for arm64 (dpkg --add-architecture arm64), which install beside
# the host's under /usr/lib/aarch64-linux-gnu. A package that cannot be installed
# for both architectures at once (libyaml-cpp-dev) is unpacked into a prefix of
# its own, VEXO_AARCH64_PREFIX (default /opt/vexo-aarch64), searched first.
# Binaries built here (tests included) run through qemu-aarch64-static, which
# takes the arm64 loader and C library of the host's multiarch packages.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT VEXO_AARCH64_PREFIX)
  if(DEFINED ENV{VEXO_AARCH64_PREFIX})
    set(VEXO_AARCH64_PREFIX $ENV{VEXO_AARCH64_PREFIX})
  else()
    set(VEXO_AARCH64_PREFIX /opt/vexo-aarch64)
  endif()
endif()
set(VEXO_AARCH64_PREFIX ${VEXO_AARCH64_PREFIX} CACHE PATH "Extra arm64 packages unpacked here (usr/...)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEXO_AARCH64_PREFIX)
list(PREPEND CMAKE_PREFIX_PATH ${VEXO_AARCH64_PREFIX}/usr)

# pkg-config reads the arm64 package descriptions only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} ${VEXO_AARCH64_PREFIX}/usr/lib/aarch64-linux-gnu/pkgconfig)

# No -L: the loader and libraries come from the host's arm64 multiarch packages,
# which the cross toolchain's own copies under /usr/aarch64-linux-gnu do not match.
find_program(VEXO_QEMU_AARCH64 qemu-aarch64-static)
if(VEXO_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VEXO_QEMU_AARCH64})
endif()
