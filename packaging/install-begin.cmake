# First step of `cmake --install`, before anything is copied: notes which of the directories the
# install fills do not exist yet, so that the manifest (packaging/install.cmake) can tell
# `make uninstall` which directories are the install's own to remove once they are empty.

get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(REELKEEP_NEW_DIRS "")
foreach(dir "share/reelkeep-proxy" "share" "${REELKEEP_BINDIR}/config" "${REELKEEP_BINDIR}" ".")
  if(NOT IS_DIRECTORY "$ENV{DESTDIR}${prefix}/${dir}")
    list(APPEND REELKEEP_NEW_DIRS "${dir}")
  endif()
endforeach()
