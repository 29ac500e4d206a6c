# Installs the build tree into PREFIX and checks that the executable and the desktop entry are in
# their places, the entry naming the installed executable.
# cmake -DBUILD_DIR=… -DPREFIX=… -DBINDIR=… -DDATADIR=… -P install_check.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

set(executable ${PREFIX}/${BINDIR}/kestrune_gui)
if(NOT EXISTS ${executable} OR IS_DIRECTORY ${executable})
  message(FATAL_ERROR "no executable at ${executable}")
endif()
file(GET_RUNTIME_DEPENDENCIES EXECUTABLES ${executable}
  UNRESOLVED_DEPENDENCIES_VAR unresolved)
if(unresolved)
  message(FATAL_ERROR "the installed executable needs libraries not found: ${unresolved}")
endif()

set(entry ${PREFIX}/${DATADIR}/applications/kestrune.desktop)
if(NOT EXISTS ${entry})
  message(FATAL_ERROR "no desktop entry at ${entry}")
endif()
file(STRINGS ${entry} lines ENCODING UTF-8)
list(GET lines 0 group)
if(NOT group STREQUAL "[Desktop Entry]")
  message(FATAL_ERROR "the desktop entry begins with '${group}'")
endif()
foreach(expected "Type=Application" "Name=Chiffrement de fichiers" "Exec=kestrune_gui"
                 "Categories=Utility;")
  if(NOT expected IN_LIST lines)
    message(FATAL_ERROR "the desktop entry lacks '${expected}'")
  endif()
endforeach()
list(FILTER lines INCLUDE REGEX "^Comment=.")
if(NOT lines)
  message(FATAL_ERROR "the desktop entry has no comment")
endif()
