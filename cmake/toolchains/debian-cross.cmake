# Shared part of the cross toolchain files: a Debian cross compiler for
# CROSS_TRIPLET, the target's libraries from Debian multiarch (e.g.
# libssl-dev:arm64, installed by scripts/install-deps.sh cross-arm64) and the
# target's programs run under qemu-user.
#
# Set before including: CMAKE_SYSTEM_PROCESSOR, CROSS_TRIPLET, CROSS_QEMU.

set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)

# The cross compiler's own runtime lives in /usr/<triplet>, the multiarch
# libraries (libcrypto, GoogleTest) under /usr/lib/<triplet> and headers in
# /usr/include: both roots are searched, and only for the target's files.
set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# FindOpenSSL asks pkg-config first; the host's would hand it the host's
# libcrypto.
set(PKG_CONFIG_EXECUTABLE /usr/bin/${CROSS_TRIPLET}-pkg-config CACHE FILEPATH
  "pkg-config of the target architecture")

# The target's programs (the tests, and the programs the tests start) run
# under qemu-user. Two ways:
#  - CROSS_TARGET_ROOT empty: CTest starts each test through qemu-user, whose
#    loader, libc, libstdc++ and libcrypto come from the multiarch packages in
#    the host's root (hence the sysroot /), and the tests start the target's
#    programs through it too; the shell, openssl, cmp and the SoftHSM2 module
#    they use are the host's.
#  - CROSS_TARGET_ROOT a Debian root of the target's architecture (as
#    scripts/test-arm64.sh and test-armhf.sh make it): CTest starts each test
#    inside that root (scripts/run-in-root.sh, as root), where qemu-user,
#    registered with binfmt_misc, runs every program of the target's
#    architecture. Everything a test starts is the target's: its shell,
#    openssl, cmp, SoftHSM2 and p11-kit. The source and build trees must be
#    seen at the same paths inside the root.
set(CROSS_TARGET_ROOT "" CACHE PATH
  "Debian root of the target's architecture that the tests run in (empty: qemu-user with the host's tools)")
set(CROSS_SYSROOT / CACHE PATH "Root that qemu-user loads the target's libraries from")
if(CROSS_TARGET_ROOT)
  get_filename_component(cross_run_in_root ${CMAKE_CURRENT_LIST_DIR}/../../scripts/run-in-root.sh ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${cross_run_in_root} ${CROSS_TARGET_ROOT})
else()
  find_program(CROSS_QEMU_EXECUTABLE ${CROSS_QEMU})
  if(CROSS_QEMU_EXECUTABLE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CROSS_QEMU_EXECUTABLE} -L ${CROSS_SYSROOT})
  endif()
endif()
