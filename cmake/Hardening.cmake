# Hardening of the programs and libraries that go onto the device, as
# distributions build theirs (Debian's hardening=+all, the OpenSSF compiler
# options hardening guide): the shipped targets link the INTERFACE target
# project_hardening privately; nothing here touches global flags.
#
#   compiled  -fstack-protector-strong -fstack-clash-protection
#             -D_GLIBCXX_ASSERTIONS -Wformat -Werror=format-security
#             -D_FORTIFY_SOURCE=3 where the configuration optimises
#             -fcf-protection=full (x86) or -mbranch-protection=standard (arm64)
#   linked    -z relro -z now (full RELRO: no lazy binding), -z noexecstack
#   programs  position-independent executables (PIE)
#
# What the compiler or linker lacks is left out with a message, not a
# failure; scripts/check-hardening.sh reads the result in the packaged files
# and names what each of them misses.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

option(ENABLE_HARDENING
  "Build the programs and libraries with the stack protector, _FORTIFY_SOURCE, full RELRO, PIE and control-flow protection"
  ON)

add_library(project_hardening INTERFACE)
# A generator expression, true where the targets get _FORTIFY_SOURCE (the
# package test expects its checked functions there).
set(HARDENING_FORTIFIED 0)

# hardening_compile_options(FLAGS...): each argument (one flag, or flags
# that only work together, separated by spaces) on project_hardening when the
# compiler takes it; left out with a message otherwise.
function(hardening_compile_options)
  foreach(flag IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER "HARDENING_CXX${flag}" supported)
    check_cxx_compiler_flag("${flag}" ${supported})
    if(${supported})
      separate_arguments(words UNIX_COMMAND "${flag}")
      target_compile_options(project_hardening INTERFACE ${words})
    else()
      message(STATUS "Hardening: ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} lacks ${flag}: left out")
    endif()
  endforeach()
endfunction()

# hardening_link_options(FLAG...): the same for the linker (LINKER:...).
function(hardening_link_options)
  foreach(flag IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER "HARDENING_LD${flag}" supported)
    check_linker_flag(CXX ${flag} ${supported})
    if(${supported})
      target_link_options(project_hardening INTERFACE ${flag})
    else()
      message(STATUS "Hardening: the linker lacks ${flag}: left out")
    endif()
  endforeach()
endfunction()

if(NOT ENABLE_HARDENING)
  message(STATUS "Hardening: off (-DENABLE_HARDENING=ON)")
  return()
endif()

# -Werror=format-security needs -Wformat.
hardening_compile_options(-fstack-protector-strong -fstack-clash-protection
                          "-Wformat -Werror=format-security")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86|x86)$")
  hardening_compile_options(-fcf-protection=full)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  hardening_compile_options(-mbranch-protection=standard)
else()
  # 32-bit ARM has neither indirect-branch tracking nor pointer
  # authentication.
  message(STATUS "Hardening: no control-flow protection for ${CMAKE_SYSTEM_PROCESSOR}")
endif()

# Bounds checks in the C++ library's containers and strings: a fault ends the
# program instead of reading or writing past the end.
target_compile_definitions(project_hardening INTERFACE _GLIBCXX_ASSERTIONS)

# glibc's checked string, memory and stdio functions. They need optimisation
# (glibc warns without, which -Werror makes an error), so only the optimising
# configurations get them. An earlier definition is replaced, not redefined,
# which would also warn: one in CXXFLAGS as -D_FORTIFY_SOURCE=2 (Debian's
# dpkg-buildflags) or -Wp,-D_FORTIFY_SOURCE=2 (which the compiler applies
# after every plain -D and -U), or the compiler's own. AddressSanitizer and
# ThreadSanitizer check those calls through their own interceptors, which
# the checked variants would bypass.
if(ENABLE_SANITIZERS OR ENABLE_TSAN)
  message(STATUS "Hardening: no _FORTIFY_SOURCE with the sanitizers: they check those calls themselves")
else()
  set(HARDENING_FORTIFIED "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  target_compile_options(project_hardening INTERFACE
    "$<${HARDENING_FORTIFIED}:-Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3>")
endif()

hardening_link_options(LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack)

# Programs as position-independent executables: every target that links
# project_hardening is built position-independent, and executables are then
# linked with -pie (policy CMP0083).
check_pie_supported(OUTPUT_VARIABLE pie_output LANGUAGES CXX)
if(CMAKE_CXX_LINK_PIE_SUPPORTED)
  set_property(TARGET project_hardening PROPERTY INTERFACE_POSITION_INDEPENDENT_CODE ON)
else()
  message(STATUS "Hardening: the toolchain cannot link position-independent executables: left out (${pie_output})")
endif()
