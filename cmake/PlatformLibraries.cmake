# The programs link against the platform libraries through the aliases
# platform::vaultcrypt and platform::busguard. By default these are the host
# stand-ins built from platform/; pointing a *_LIBRARY option at the device's
# own shared library links the programs against that one instead. The
# programs' sources are the same either way.

set(VAULTCRYPT_LIBRARY "" CACHE FILEPATH
  "Device libvaultcrypt.so to link the harness against (empty: the host stand-in)")
set(BUSGUARD_LIBRARY "" CACHE FILEPATH
  "Device libbusguard.so to link the runner against (empty: the host stand-in)")

function(platform_library alias path)
  if(path)
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "${alias}: ${path} does not exist")
    endif()
    string(REPLACE "::" "_" target "${alias}_device")
    add_library(${target} SHARED IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${path}"
                                               IMPORTED_NO_SONAME FALSE)
    add_library(${alias} ALIAS ${target})
    message(STATUS "${alias}: device library ${path}")
  endif()
endfunction()

platform_library(platform::vaultcrypt "${VAULTCRYPT_LIBRARY}")
platform_library(platform::busguard "${BUSGUARD_LIBRARY}")
