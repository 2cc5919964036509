# Cross build for 64-bit ARM Linux on a Debian (or Ubuntu) x86-64 host with
# the distribution's cross compiler (g++-aarch64-linux-gnu) and multiarch
# arm64 libraries (libssl-dev:arm64). tools/build_dist.sh --arch aarch64 uses
# it; by hand, for the core alone (the extension also needs the arm64 Python
# headers, which that script fetches):
#   cmake -S . -B build/aarch64 --toolchain cmake/aarch64-linux-gnu.cmake -DRUNBELT_BUILD_EXTENSION=OFF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch keeps both architectures' libraries under one /usr, told apart
# only by the lib/<triplet> directory, so nothing may be taken from the
# host's: the host's pkg-config would name x86-64's libcrypto.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_IGNORE_PATH "/usr/lib/x86_64-linux-gnu" "/lib/x86_64-linux-gnu")
# Programs (the build's Python, cmake, ninja) run on the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
