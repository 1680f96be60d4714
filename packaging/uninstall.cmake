# `make uninstall`: cmake -D PREFIX=<prefix> -P packaging/uninstall.cmake
#
# Removes what `make install` put under PREFIX, as its manifest
# (PREFIX/share/reelkeep-proxy/install_manifest.txt) lists it: each file whose checksum still
# matches the installed one (a file changed since, such as an edited admin configuration, is the
# user's and stays), then each directory the install created, when it is empty. Files the user
# added (config/api_key, config/layout.json) and the log directory under the home directory stay.
#
# A service file copied into the service manager's directory still names the program, so while
# one is there nothing is removed: the service is to be unloaded first.

if(NOT DEFINED PREFIX OR PREFIX STREQUAL "")
  message(FATAL_ERROR "PREFIX is not set (make uninstall PREFIX=... as for make install)")
endif()
get_filename_component(prefix "${PREFIX}" ABSOLUTE)
set(manifest "${prefix}/share/reelkeep-proxy/install_manifest.txt")
set(label "com.reelkeep.proxy")

set(unload_hint "To stop and unload the service:
  macOS (launchd):
    launchctl bootout gui/$(id -u)/${label}
    rm ~/Library/LaunchAgents/${label}.plist
  Linux (systemd):
    systemctl --user disable --now reelkeep-proxy
    rm ~/.config/systemd/user/reelkeep-proxy.service
    systemctl --user daemon-reload")

set(home "$ENV{HOME}")
set(loaded "")
if(NOT home STREQUAL "")
  foreach(copy "${home}/Library/LaunchAgents/${label}.plist"
      "${home}/.config/systemd/user/reelkeep-proxy.service")
    if(EXISTS "${copy}")
      list(APPEND loaded "${copy}")
    endif()
  endforeach()
endif()
if(loaded)
  list(JOIN loaded "\n  " loaded_text)
  message(NOTICE "The service is still set up:\n  ${loaded_text}\n${unload_hint}\n"
    "Then run make uninstall again.")
  message(FATAL_ERROR "Nothing was removed.")
endif()
message(NOTICE "Unload the service before uninstalling, if you loaded it. ${unload_hint}")

if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "Nothing to uninstall: ${manifest} does not exist "
    "(no make install with PREFIX=${prefix}, or one from before install manifests).")
endif()

file(STRINGS "${manifest}" entries REGEX "^(file|dir) ")
set(dirs "")
foreach(entry IN LISTS entries)
  if(entry MATCHES "^file ([0-9a-f]+) (.+)$")
    set(sum "${CMAKE_MATCH_1}")
    set(path "${prefix}/${CMAKE_MATCH_2}")
    if(NOT EXISTS "${path}")
      continue()
    endif()
    file(SHA256 "${path}" now)
    if(now STREQUAL sum)
      message(STATUS "Removing: ${path}")
      file(REMOVE "${path}")
    else()
      message(STATUS "Keeping: ${path} (changed since it was installed)")
    endif()
  elseif(entry MATCHES "^dir (.+)$")
    list(APPEND dirs "${CMAKE_MATCH_1}")
  endif()
endforeach()
message(STATUS "Removing: ${manifest}")
file(REMOVE "${manifest}")

# Inner directories come first in the manifest; one that still holds something stays.
foreach(dir IN LISTS dirs)
  if(dir STREQUAL ".")
    set(path "${prefix}")
  else()
    set(path "${prefix}/${dir}")
  endif()
  if(NOT IS_DIRECTORY "${path}")
    continue()
  endif()
  # rmdir removes a directory only when it is empty.
  execute_process(COMMAND rmdir "${path}" RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
  if(failed)
    message(STATUS "Keeping: ${path} (not empty)")
  else()
    message(STATUS "Removed: ${path}")
  endif()
endforeach()
if(NOT home STREQUAL "" AND IS_DIRECTORY "${home}/reelkeep/logs")
  message(STATUS "Left in place: the log directory ${home}/reelkeep/logs")
endif()
