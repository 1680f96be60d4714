# Install step of the gateway beyond the executable: the config/ skeleton beside it, the
# LaunchAgent and systemd unit filled in with this prefix's paths, and the log directory they
# name. Run by `cmake --install`; REELKEEP_SOURCE_DIR and REELKEEP_BINDIR are set before it.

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
if(EXISTS "${config_dir}/admin_config.json")
  message(STATUS "Keeping: ${config_dir}/admin_config.json")
else()
  message(STATUS "Installing: ${config_dir}/admin_config.json")
  file(WRITE "${config_dir}/admin_config.json" "{}\n")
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

xml_escape(REELKEEP_PROXY_EXECUTABLE "${executable}")
xml_escape(REELKEEP_HOME "${home}")
xml_escape(REELKEEP_LOG_FILE "${log_dir}/reelkeep_proxy.log")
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
