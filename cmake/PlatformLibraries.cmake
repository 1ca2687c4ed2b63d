# The programs link against the platform libraries through the aliases
# platform::vaultcrypt and platform::busguard. By default these are the host
# stand-ins built from platform/; pointing a *_LIBRARY option at the device's
# own shared library links the programs against that one instead. The
# programs' sources are the same either way.
#
# The program must record the library the way the device's loader finds it:
# by its SONAME when it has one, else as lib<name>.so. Linked by path, a
# library without a SONAME would be recorded with the build machine's path,
# which does not exist on the device. Such a library is linked by name from
# a folder of the build tree that holds it under lib<name>.so.

set(VAULTCRYPT_LIBRARY "" CACHE FILEPATH
  "Device libvaultcrypt.so to link the harness against (empty: the host stand-in)")
set(BUSGUARD_LIBRARY "" CACHE FILEPATH
  "Device libbusguard.so to link the runner against (empty: the host stand-in)")

# The SONAME recorded in an ELF shared library, empty when it has none.
function(elf_soname path out)
  if(NOT CMAKE_READELF)
    find_program(CMAKE_READELF NAMES readelf REQUIRED)
  endif()
  execute_process(COMMAND "${CMAKE_READELF}" -d "${path}"
    OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed ERROR_QUIET)
  if(failed)
    message(FATAL_ERROR "${path} is no ELF shared library that ${CMAKE_READELF} can read")
  endif()
  set(soname "")
  if(dynamic MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]+)\\]")
    set(soname "${CMAKE_MATCH_1}")
  endif()
  set(${out} "${soname}" PARENT_SCOPE)
endfunction()

function(platform_library alias name path)
  if(NOT path)
    return()
  endif()
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${alias}: ${path} does not exist")
  endif()
  string(REPLACE "::" "_" target "${alias}_device")
  add_library(${target} SHARED IMPORTED GLOBAL)
  elf_soname("${path}" soname)
  if(soname)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${path}"
                                               IMPORTED_SONAME "${soname}")
    message(STATUS "${alias}: device library ${path} (SONAME ${soname})")
  else()
    set(folder "${CMAKE_BINARY_DIR}/device-libraries/${name}")
    file(MAKE_DIRECTORY "${folder}")
    file(CREATE_LINK "${path}" "${folder}/lib${name}.so" SYMBOLIC)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${folder}/lib${name}.so"
                                               IMPORTED_NO_SONAME TRUE)
    message(STATUS "${alias}: device library ${path} (no SONAME: linked as lib${name}.so)")
  endif()
  add_library(${alias} ALIAS ${target})
endfunction()

platform_library(platform::vaultcrypt vaultcrypt "${VAULTCRYPT_LIBRARY}")
platform_library(platform::busguard busguard "${BUSGUARD_LIBRARY}")
