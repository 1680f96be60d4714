# Install step of the gateway beyond the executable: the config/ skeleton beside it, the
# LaunchAgent and systemd unit filled in with this prefix's paths, the log directory they name,
# and the manifest `make uninstall` reads. Run by `cmake --install` after the executable is in
# place; REELKEEP_SOURCE_DIR, REELKEEP_BINDIR and REELKEEP_NEW_DIRS (packaging/install-begin.cmake)
# are set before it.

get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(root "$ENV{DESTDIR}${prefix}")
set(home "$ENV{HOME}")
if(home STREQUAL "")
  message(FATAL_ERROR "HOME is not set: the service files name the log under the home directory")
endif()

# The configuration skeleton. An existing admin configuration is the user's and stays as it is;
# the API key is never installed (README: `config/api_key`, readable by its owner only).
set(config_dir "${root}/${REELKEEP_BINDIR}/config")
file(MAKE_DIRECTORY "${config_dir}")
set(admin_skeleton "{}\n")
if(EXISTS "${config_dir}/admin_config.json")
  message(STATUS "Keeping: ${config_dir}/admin_config.json")
else()
  message(STATUS "Installing: ${config_dir}/admin_config.json")
  file(WRITE "${config_dir}/admin_config.json" "${admin_skeleton}")
endif()

function(xml_escape out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(executable "${prefix}/${REELKEEP_BINDIR}/reelkeep-proxy")
set(log_dir "${home}/reelkeep/logs")
set(share_dir "${root}/share/reelkeep-proxy")

# The LaunchAgent names only the executable; the home directory, and the log file under it, are
# the loading user's (the plist's shell line reads HOME when launchd starts the job).
xml_escape(REELKEEP_PROXY_EXECUTABLE "${executable}")
message(STATUS "Installing: ${share_dir}/com.reelkeep.proxy.plist")
configure_file("${REELKEEP_SOURCE_DIR}/packaging/macos/com.reelkeep.proxy.plist"
  "${share_dir}/com.reelkeep.proxy.plist" @ONLY)

# The unit's ExecStart is a quoted word: backslashes and quotes escaped, "%" (specifiers such
# as %h) and "$" (variables) doubled, so that any path reads back as itself.
set(word "${executable}")
string(REPLACE "\\" "\\\\" word "${word}")
string(REPLACE "\"" "\\\"" word "${word}")
string(REPLACE "%" "%%" word "${word}")
string(REPLACE "$" "$$" word "${word}")
set(REELKEEP_PROXY_EXECUTABLE "\"${word}\"")
message(STATUS "Installing: ${share_dir}/reelkeep-proxy.service")
configure_file("${REELKEEP_SOURCE_DIR}/packaging/linux/reelkeep-proxy.service"
  "${share_dir}/reelkeep-proxy.service" @ONLY)

# launchd and systemd open the log file but do not create its directory. A staged install
# (DESTDIR) is for a package and leaves the home directory alone.
if("$ENV{DESTDIR}" STREQUAL "")
  file(MAKE_DIRECTORY "${log_dir}")
endif()

# The manifest: every file installed here with the checksum it had when installed, and the
# directories this install (or an earlier one into the same prefix) created. `make uninstall`
# removes a file only while its checksum still matches, so an admin configuration the user has
# changed stays. Paths are relative to the prefix.
set(manifest "${share_dir}/install_manifest.txt")
set(created ${REELKEEP_NEW_DIRS})
if(EXISTS "${manifest}")
  file(STRINGS "${manifest}" previous REGEX "^dir ")
  foreach(line IN LISTS previous)
    string(SUBSTRING "${line}" 4 -1 dir)
    list(APPEND created "${dir}")
  endforeach()
endif()
# Inner directories first, the order they can be removed in.
set(dirs "")
foreach(dir "share/reelkeep-proxy" "share" "${REELKEEP_BINDIR}/config" "${REELKEEP_BINDIR}" ".")
  list(FIND created "${dir}" at)
  if(at GREATER -1)
    list(APPEND dirs "${dir}")
  endif()
endforeach()
string(SHA256 admin_sum "${admin_skeleton}")
file(SHA256 "${root}/${REELKEEP_BINDIR}/reelkeep-proxy" exe_sum)
file(SHA256 "${share_dir}/com.reelkeep.proxy.plist" plist_sum)
file(SHA256 "${share_dir}/reelkeep-proxy.service" unit_sum)
set(text "# Written by `make install`; `make uninstall` removes each file that is unchanged, then\n")
string(APPEND text "# each directory that is empty. Paths are relative to the prefix.\n")
string(APPEND text "file ${exe_sum} ${REELKEEP_BINDIR}/reelkeep-proxy\n")
string(APPEND text "file ${admin_sum} ${REELKEEP_BINDIR}/config/admin_config.json\n")
string(APPEND text "file ${plist_sum} share/reelkeep-proxy/com.reelkeep.proxy.plist\n")
string(APPEND text "file ${unit_sum} share/reelkeep-proxy/reelkeep-proxy.service\n")
foreach(dir IN LISTS dirs)
  string(APPEND text "dir ${dir}\n")
endforeach()
message(STATUS "Installing: ${manifest}")
file(WRITE "${manifest}" "${text}")
