# Cross-compiling for Windows (i686) with Debian's MinGW-w64, posix thread model.
# Usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_PREFIX_PATH=<static Qt> ...
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TERNIL_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
