# Cross-compiles for 64-bit Windows with mingw-w64 (Debian's -posix
# compilers: GCC's win32 thread model has no std::thread or std::mutex), and
# runs the built programs under Wine. Everything links statically, so no
# program or module needs libstdc++'s or winpthreads' DLLs beside it.
#
# WORKTREE_RUNTIME_WINDOWS_DEPENDENCIES names the prefix where
# scripts/windows-deps installed the libraries built for mingw.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# The cache variable reaches the toolchain file again in try_compile projects.
set(WORKTREE_RUNTIME_WINDOWS_DEPENDENCIES "" CACHE PATH "Prefix of the libraries built for mingw")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WORKTREE_RUNTIME_WINDOWS_DEPENDENCIES)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${WORKTREE_RUNTIME_WINDOWS_DEPENDENCIES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${WORKTREE_RUNTIME_WINDOWS_DEPENDENCIES}/lib/pkgconfig)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)
