# The parts of the build that need a library beyond the compiler (the test
# suite, the benchmarks).  Each is decided by a setting AUTO, ON or OFF:
# AUTO builds the part when its package is found, ON stops the configure
# with the way to install the package when it is not, OFF leaves it out.
# The parts AUTO leaves out are named together in one message.
set_property(GLOBAL PROPERTY HMM_SKIPPED_PARTS "")
set_property(GLOBAL PROPERTY HMM_SKIPPED_PACKAGES "")

# Sets <result> in the caller to TRUE when the part is to be built.
#   setting   name of the AUTO/ON/OFF cache variable
#   package   the find_package name
#   part      what the part is, for the messages ("the test suite")
#   what      the package as people call it ("GoogleTest")
#   debian    the Debian packages that provide it
function(hmm_optional_part result setting package part what debian)
  set(${result} FALSE PARENT_SCOPE)
  if(NOT ${setting} STREQUAL AUTO AND NOT ${setting})
    return()
  endif()
  find_package(${package} QUIET)
  if(${package}_FOUND)
    set(${result} TRUE PARENT_SCOPE)
  elseif(${setting} STREQUAL AUTO)
    set_property(GLOBAL APPEND PROPERTY HMM_SKIPPED_PARTS "${part} (${what} not found)")
    set_property(GLOBAL APPEND PROPERTY HMM_SKIPPED_PACKAGES ${debian})
  else()
    message(FATAL_ERROR
      "${setting}=${${setting}} but ${what} was not found: ${part} needs it.\n"
      "Install it (Debian: apt-get install ${debian}), or configure with "
      "-D${setting}=AUTO to build the programs without ${part}.")
  endif()
endfunction()

function(hmm_report_skipped_parts)
  get_property(parts GLOBAL PROPERTY HMM_SKIPPED_PARTS)
  get_property(packages GLOBAL PROPERTY HMM_SKIPPED_PACKAGES)
  if(parts)
    list(JOIN parts " and " parts)
    list(JOIN packages " " packages)
    message(NOTICE "Not building ${parts}. The library and the programs are built "
                   "without them; to build them too: apt-get install ${packages} (Debian).")
  endif()
endfunction()
