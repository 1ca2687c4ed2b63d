# What goes onto the device: install rules, link options for the device and
# the Debian packages.
#
#   cmake --install BUILD [--strip] [--component programs|standin]
#
# Components:
#   programs  bin/VaultCryptoProbe_Suite, bin/freezeBUS and their man pages
#   standin   the stand-in platform libraries (lib/libvaultcrypt.so,
#             lib/libbusguard.so) and their headers, the tmpfiles.d entry
#             that makes the stand-in lock's lock file at boot
#             (lib/tmpfiles.d/telematics-tools-standin.conf), and the
#             scripts that provision a development store, a SoftHSM2 token
#             and a TPM's token (share/telematics-tools-standin), for
#             development machines and boards; a device image gets the
#             platform's own libraries instead and leaves this component out.
# Each component also gets Debian's documentation of its package
# (share/doc/<package>/copyright and changelog.gz, from packaging/), and the
# pages of docs/ that its man pages name (share/doc/<package>/*.md.gz).

include(GNUInstallDirs)

# The aarch64 linker aligns segments to 64 KiB pages, which pads the files.
# Devices whose kernel uses 4 KiB pages can take the smaller alignment; a
# kernel with bigger pages cannot load such files.
option(DEVICE_MAX_PAGE_SIZE_4K
  "Align the programs' and libraries' segments for 4 KiB pages only (-z max-page-size=4096)" OFF)

# Installed programs look for the platform libraries in ../lib beside them
# first ($ORIGIN, so that a tree installed under any prefix or unpacked from
# the packages works as it lies), then where the system's loader looks. On a
# device image with the platform's libraries in the system's directories the
# entry finds nothing and costs nothing; LD_LIBRARY_PATH still comes first.
option(INSTALL_RPATH_ORIGIN
  "Installed programs look for the platform libraries in the prefix's lib dir" ON)

set(deployed_programs VaultCryptoProbe_Suite freezeBUS)
set(deployed_standins vaultcrypt busguard)
set(standin_headers ${PROJECT_SOURCE_DIR}/harness/vaultcrypt.h
                    ${PROJECT_SOURCE_DIR}/can_runner/CAN_AccessControl.h)
# Installed documentation is compressed as Debian wants it: gzip -9n, no
# name and no time stamp in the file, so that a rebuild gives the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(compressed_docs "")
function(gzip_for_install source output)
  get_filename_component(folder ${output} DIRECTORY)
  file(MAKE_DIRECTORY ${folder})
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "\"$1\" -9n -c \"$2\" >\"$3.part\" && mv \"$3.part\" \"$3\""
            sh ${GZIP_PROGRAM} ${source} ${output}
    DEPENDS ${source} VERBATIM)
  set(compressed_docs ${compressed_docs} ${output} PARENT_SCOPE)
endfunction()

# One man page per program, man/<program>.1.in, with the version filled in.
set(man_pages "")
foreach(program IN LISTS deployed_programs)
  configure_file(${PROJECT_SOURCE_DIR}/man/${program}.1.in
                 ${PROJECT_BINARY_DIR}/man/${program}.1 @ONLY)
  gzip_for_install(${PROJECT_BINARY_DIR}/man/${program}.1 ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
  list(APPEND man_pages ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
endforeach()

# The changelog's latest entry is this version: a new version needs its entry.
set(changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
file(STRINGS ${changelog} changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^telematics-tools \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the latest entry is not version ${PROJECT_VERSION}: ${changelog_top}")
endif()
gzip_for_install(${changelog} ${PROJECT_BINARY_DIR}/packaging/changelog.gz)

# The pages of docs/ that the man pages send their readers to, in the
# documentation folder of the package whose files they describe: the
# harness's JUnit report with the programs, the key store and the CAN lock
# with the stand-ins (no package ships the source).
foreach(doc_package IN ITEMS junit-report:programs:telematics-tools
                             key-store:standin:telematics-tools-standin
                             can-lock:standin:telematics-tools-standin)
  string(REPLACE ":" ";" doc_package ${doc_package})
  list(GET doc_package 0 doc)
  list(GET doc_package 1 component)
  list(GET doc_package 2 package)
  gzip_for_install(${PROJECT_SOURCE_DIR}/docs/${doc}.md ${PROJECT_BINARY_DIR}/docs/${doc}.md.gz)
  install(FILES ${PROJECT_BINARY_DIR}/docs/${doc}.md.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed_docs})

foreach(target IN LISTS deployed_programs deployed_standins)
  # Release builds carry no symbol tables (the dynamic symbols stay).
  target_link_options(${target} PRIVATE $<$<CONFIG:Release>:LINKER:--strip-all>)
  if(DEVICE_MAX_PAGE_SIZE_4K)
    target_link_options(${target} PRIVATE LINKER:-z,max-page-size=4096)
  endif()
endforeach()

foreach(program IN LISTS deployed_programs)
  # In the build tree the programs find the stand-ins by a path relative to
  # themselves, not by the build folder's: the linker's build ID covers
  # that path, and installing rewrites the path but not the ID, so that an
  # absolute one would make the packaged programs differ from one build
  # folder to the next.
  set_target_properties(${program} PROPERTIES BUILD_RPATH_USE_ORIGIN ON)
  if(INSTALL_RPATH_ORIGIN)
    set_target_properties(${program} PROPERTIES
      INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
endforeach()

install(TARGETS ${deployed_programs}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
install(FILES ${man_pages}
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)

install(TARGETS ${deployed_standins}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT standin)
install(FILES ${standin_headers}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT standin)
# The provisioning scripts source lib.sh from beside themselves.
set(standin_data_dir ${CMAKE_INSTALL_DATAROOTDIR}/telematics-tools-standin)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/provision-dev-store.sh
                 ${PROJECT_SOURCE_DIR}/scripts/provision-dev-token.sh
                 ${PROJECT_SOURCE_DIR}/scripts/provision-tpm-token.sh
  DESTINATION ${standin_data_dir} COMPONENT standin)
install(FILES ${PROJECT_SOURCE_DIR}/scripts/lib.sh
  DESTINATION ${standin_data_dir} COMPONENT standin)
# The stand-in lock's default lock file, made by root at boot, so that no
# other user can remove it while it is locked (systemd-tmpfiles, and the
# package's postinst at installation).
configure_file(${PROJECT_SOURCE_DIR}/packaging/tmpfiles.conf.in
               ${PROJECT_BINARY_DIR}/packaging/telematics-tools-standin.conf @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/telematics-tools-standin.conf
  DESTINATION lib/tmpfiles.d COMPONENT standin)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/telematics-tools-standin.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME telematics-tools-standin
  COMPONENT standin)

foreach(component_package IN ITEMS programs:telematics-tools standin:telematics-tools-standin)
  string(REPLACE ":" ";" component_package ${component_package})
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

# Debian packages, one per component, for the architecture built for:
#   cpack -G DEB --config BUILD/CPackConfig.cmake
# telematics-tools_<version>_<arch>.deb          the programs
# telematics-tools-standin_<version>_<arch>.deb  the stand-in libraries
if(CMAKE_LIBRARY_ARCHITECTURE MATCHES "^aarch64")
  set(deb_architecture arm64)
elseif(CMAKE_LIBRARY_ARCHITECTURE MATCHES "^arm.*hf$")
  set(deb_architecture armhf)
elseif(CMAKE_LIBRARY_ARCHITECTURE MATCHES "^x86_64")
  set(deb_architecture amd64)
elseif(CMAKE_LIBRARY_ARCHITECTURE MATCHES "^i[3-6]86")
  set(deb_architecture i386)
else()
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE deb_architecture OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME telematics-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Telematics box tools developers <tbox-tools@example.invalid>")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL programs standin)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_architecture})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Every member dated from the commit, not from the clock
# (cmake/PackageDate.cmake). CPack makes every member root's and sorts them;
# the modes are those of the files, which scripts/build-packages.sh makes
# under umask 022. So the same commit gives the same bytes.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/PackageDate.cmake)
set(CPACK_PACKAGE_DATE_SOURCE_DIR ${PROJECT_SOURCE_DIR})

# The run-time dependencies as dpkg-shlibdeps finds them for the stripped
# files of amd64, arm64 and armhf (libgcc-s1 3.5 is armhf's floor). Not
# computed at packaging time: dpkg-shlibdeps cannot tell the platform
# libraries, which no package provides on the device, from missing ones.
set(runtime_depends "libc6 (>= 2.34), libgcc-s1 (>= 3.5), libstdc++6 (>= 5.2)")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME telematics-tools)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "${runtime_depends}")
# The harness also runs cmp, cat and sha256sum, of the essential packages
# diffutils and coreutils, which every Debian system has.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_RECOMMENDS "openssl")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SUGGESTS "telematics-tools-standin")
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION
  "Telematics box engineering tools\nVaultCryptoProbe_Suite exercises the platform's secure certificate and key\nlibrary (libvaultcrypt.so) and cross-checks its results with the OpenSSL tool.\nfreezeBUS runs one shell command while CAN bus access is locked through the\nplatform's CAN access-control library (libbusguard.so).\n.\nThe platform libraries are not part of this package: the device provides\nthem, or telematics-tools-standin on a development machine.")

set(CPACK_DEBIAN_STANDIN_PACKAGE_NAME telematics-tools-standin)
set(CPACK_DEBIAN_STANDIN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_STANDIN_PACKAGE_DEPENDS "${runtime_depends}, libssl3 (>= 3.0.0), libp11-kit0 (>= 0.23.18.1)")
# The provisioning scripts: openssl makes a store, softhsm2 and OpenSC's
# pkcs11-tool a token, tpm2-pkcs11's module and tool (tpm2_ptool) with
# pkcs11-tool a TPM's token.
set(CPACK_DEBIAN_STANDIN_PACKAGE_RECOMMENDS "openssl")
set(CPACK_DEBIAN_STANDIN_PACKAGE_SUGGESTS "softhsm2, opensc, libtpm2-pkcs11-1, libtpm2-pkcs11-tools")
# The libraries lie where the loader looks: its cache is updated on install.
# The postinst makes the lock file at once, not only at the next boot.
set(CPACK_DEBIAN_STANDIN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers
                                               ${PROJECT_SOURCE_DIR}/packaging/postinst)
set(CPACK_COMPONENT_STANDIN_DESCRIPTION
  "Development stand-ins of the telematics box platform libraries\nlibvaultcrypt.so keeps its secure storage in a directory or on a PKCS#11\ntoken (VAULTCRYPT_STORE) and does real RSA with libcrypto or the token;\nlibbusguard.so locks CAN access with a flock(2) lock on a lock file\n(BUSGUARD_LOCK_FILE; root makes the default one at boot, through\ntmpfiles.d). With their headers, and the scripts that\nprovision a development store, a SoftHSM2 token and a TPM's token, in\n/usr/share/telematics-tools-standin.\n.\nFor development machines and boards only: a device image uses the\nplatform's own libraries, which these would shadow.")

include(CPack)
