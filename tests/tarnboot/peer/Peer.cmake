# tarnboot-sim, the boot application run from a Linux shell; included by
# tests/tarnboot/Tftp.cmake. The cases from a host directory need nothing
# (label tarnboot); those against real servers (tftpd-hpa and dnsmasq in a
# network namespace of their own) need root and skip without it (label
# peer).
# Debian's interpreter; a private one earlier in PATH may lack nothing
# here, but the peer tests of the other tool use the same.
find_program(RAVO_TBSIM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT RAVO_TBSIM_PYTHON)
  find_program(RAVO_TBSIM_PYTHON NAMES python3 REQUIRED)
endif()
foreach(Case arguments fs_shell fs_failure fs_gzip fs_not_a_kernel fs_short_paths fs_messages tftp_static dhcp_shell tftp_missing
             tftp_blksize tftp_no_server dhcp_no_server)
  if(Case MATCHES "^(arguments|fs_)")
    set(Label tarnboot)
  else()
    set(Label peer)
  endif()
  add_test(NAME tarnboot_sim.${Case}
           COMMAND ${RAVO_TBSIM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/tarnboot_sim_test.py
                   --sim $<TARGET_FILE:tarnboot-sim> ${Case})
  set_tests_properties(tarnboot_sim.${Case} PROPERTIES LABELS ${Label} SKIP_RETURN_CODE 77 TIMEOUT 180)
endforeach()
