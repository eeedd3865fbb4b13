# The part of the MinGW-w64 toolchain files that both architectures share; each file
# sets CMAKE_SYSTEM_PROCESSOR and TERNIL_MINGW_TRIPLET, then includes this one.
set(CMAKE_SYSTEM_NAME Windows)

# The -posix compilers by name: the plain names follow the alternatives system and may be win32-threaded.
set(CMAKE_C_COMPILER ${TERNIL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TERNIL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TERNIL_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TERNIL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Qt lives outside the MinGW root (CMAKE_PREFIX_PATH), and its host tools run here.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
