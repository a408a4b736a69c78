# Installs one built binary without its debug sections: they go to a file of their own in DEBUG_DIR, which the
# installed copy names (its GNU debug link) for a debugger. Wine reads an image whose sections it cannot map from
# the file into private memory whole, debug sections included. Redone only when the build is newer.
#   cmake -DOBJCOPY=<objcopy> -DBUILT=<file> -DINSTALL_DIR=<folder> -DDEBUG_DIR=<folder> -P InstallStripped.cmake
get_filename_component(name "${BUILT}" NAME)
set(installed "${INSTALL_DIR}/${name}")
set(debug "${DEBUG_DIR}/${name}.debug")
if(EXISTS "${installed}" AND EXISTS "${debug}" AND NOT "${BUILT}" IS_NEWER_THAN "${installed}")
  return()
endif()
file(MAKE_DIRECTORY "${INSTALL_DIR}" "${DEBUG_DIR}")
execute_process(COMMAND "${OBJCOPY}" --only-keep-debug "${BUILT}" "${debug}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objcopy could not keep the debug sections of ${BUILT}")
endif()
# Written beside and renamed, so that an installation never holds half a binary.
execute_process(COMMAND "${OBJCOPY}" --strip-debug "--add-gnu-debuglink=${debug}" "${BUILT}" "${installed}.part"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${installed}.part")
  message(FATAL_ERROR "objcopy could not strip ${BUILT}")
endif()
file(RENAME "${installed}.part" "${installed}")
