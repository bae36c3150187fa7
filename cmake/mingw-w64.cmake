# Cross-building for Windows with mingw-w64 (posix thread model), the
# programs and tests run under wine through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(DV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${DV_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${DV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# one self-contained .exe each: no libstdc++, libgcc or winpthread DLLs to ship
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# A wine prefix of the build's own, so that parallel builds and other users'
# prefixes never meet; wine's own diagnostics are silenced so that tests see
# only the programs' output.
# Each program starts through cmake/wine-run.sh, which starts again one that
# wine lost before it ran.
find_program(DV_WINE NAMES wine64 wine)
if(DV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix WINEDEBUG=-all
      sh ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${DV_WINE})
endif()
