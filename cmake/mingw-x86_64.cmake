# Cross-compiling for Windows (x86_64) with Debian's MinGW-w64, posix thread model.
# Usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DCMAKE_PREFIX_PATH=<static Qt> ...
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(TERNIL_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
