# Read by cpack before it makes the packages (CPACK_PROJECT_CONFIG_FILE):
# the time that every member of the packages gets. CPack's DEB generator
# gives each file, folder and archive member the time in SOURCE_DATE_EPOCH
# (reproducible-builds.org's convention) instead of its time on disk. When
# the environment does not set it, it is the time of the commit that the
# source tree holds (git log -1 --format=%ct): the same commit then gives the
# same bytes whenever it is packaged. A source tree that is not a git
# checkout of its own (an export of the commit, or git missing) gets the date
# of the latest entry of packaging/changelog, as dpkg-buildpackage takes it;
# to match packages made from the commit, set SOURCE_DATE_EPOCH to the
# commit's time there.
#
# CPACK_PACKAGE_DATE_SOURCE_DIR: the source tree (set in Deployment.cmake).

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: $ENV{SOURCE_DATE_EPOCH}")
  endif()
  message(STATUS "Packages dated from SOURCE_DATE_EPOCH: $ENV{SOURCE_DATE_EPOCH}")
  return()
endif()

set(package_date_tree "${CPACK_PACKAGE_DATE_SOURCE_DIR}")
set(package_date "")
find_program(package_date_git git)
if(package_date_git)
  # Only the tree's own checkout: a tree unpacked inside another one would
  # otherwise get that one's commit.
  execute_process(COMMAND "${package_date_git}" -C "${package_date_tree}" rev-parse --show-toplevel
    OUTPUT_VARIABLE package_date_toplevel RESULT_VARIABLE failed ERROR_VARIABLE package_date_error
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT failed)
    file(REAL_PATH "${package_date_tree}" package_date_tree_real)
    file(REAL_PATH "${package_date_toplevel}" package_date_toplevel)
    if(package_date_toplevel STREQUAL package_date_tree_real)
      execute_process(COMMAND "${package_date_git}" -C "${package_date_tree}" log -1 --format=%ct
        OUTPUT_VARIABLE package_date RESULT_VARIABLE failed ERROR_VARIABLE package_date_error
        OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(failed OR NOT package_date MATCHES "^[0-9]+$")
        set(package_date "")
      else()
        message(STATUS "Packages dated from the commit: ${package_date}")
      endif()
    endif()
  endif()
  string(STRIP "${package_date_error}" package_date_error)
endif()

if(package_date STREQUAL "")
  set(changelog "${package_date_tree}/packaging/changelog")
  file(STRINGS "${changelog}" trailer REGEX "^ -- .*>  " LIMIT_COUNT 1)
  if(NOT trailer MATCHES ">  (.+)$")
    message(FATAL_ERROR "${changelog}: no date in the latest entry's trailer line")
  endif()
  set(changelog_date "${CMAKE_MATCH_1}")
  execute_process(COMMAND date -d "${changelog_date}" +%s
    OUTPUT_VARIABLE package_date RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed OR NOT package_date MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${changelog}: cannot read the date ${changelog_date}")
  endif()
  if(package_date_error)
    set(package_date_error " (git: ${package_date_error})")
  endif()
  message(STATUS "Packages dated from packaging/changelog, ${changelog_date}: ${package_date}; "
                 "no git checkout of its own in ${package_date_tree}${package_date_error}")
endif()
set(ENV{SOURCE_DATE_EPOCH} "${package_date}")
