# The tray menu's three documents: UTF-8 sources here, turned at build time into the UTF-16LE texts that OstraTray.rc
# carries as RCDATA 163 (default), 164 (product types 3, 5 and 8) and 165 (FEX display mode). The generator is built
# for the build host, as the tray-icon generator is. Gives OSTRA_TRAYMENUS_RC and OSTRA_TRAYMENUS_DIR, and the target
# ostratray_menus that writes them.
find_program(OSTRA_HOST_CXX NAMES c++ g++ REQUIRED DOC "The build host's C++ compiler, for build tools")

set(_menus_tool ${CMAKE_BINARY_DIR}/host/menudocgen)
set(_menus_source ${CMAKE_CURRENT_LIST_DIR}/MenuDocGen.cpp)
set(OSTRA_TRAYMENUS_DIR ${CMAKE_CURRENT_BINARY_DIR}/menus CACHE INTERNAL "")
set(OSTRA_TRAYMENUS_RC ${OSTRA_TRAYMENUS_DIR}/TrayMenus.rc CACHE INTERNAL "")
set(_menus_flags -std=c++20 -O2 -Wall -Wextra)
if(OSTRA_WERROR)
  list(APPEND _menus_flags -Werror)
endif()
set(_menus_documents)
set(_menus_arguments)
foreach(id 163 164 165)
  list(APPEND _menus_documents ${CMAKE_CURRENT_LIST_DIR}/TrayMenu${id}.json)
  list(APPEND _menus_arguments ${id}=${CMAKE_CURRENT_LIST_DIR}/TrayMenu${id}.json)
endforeach()

add_custom_command(OUTPUT ${_menus_tool}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
  COMMAND ${OSTRA_HOST_CXX} ${_menus_flags} -o ${_menus_tool} ${_menus_source}
  DEPENDS ${_menus_source}
  COMMENT "Building the menu-document generator for the build host"
  VERBATIM)

add_custom_command(OUTPUT ${OSTRA_TRAYMENUS_RC}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${OSTRA_TRAYMENUS_DIR}
  COMMAND ${_menus_tool} ${OSTRA_TRAYMENUS_DIR} ${_menus_arguments}
  DEPENDS ${_menus_tool} ${_menus_documents}
  COMMENT "Writing the tray menu's documents as UTF-16"
  VERBATIM)
add_custom_target(ostratray_menus DEPENDS ${OSTRA_TRAYMENUS_RC})
