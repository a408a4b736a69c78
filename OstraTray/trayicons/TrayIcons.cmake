# The notification icon's groups, drawn at build time from TrayIconTable.h by our own generator. The generator is
# built for the build host with its C++ compiler called directly: the cross toolchain's programs would need Wine,
# and no image tool has to be installed. Gives OSTRA_TRAYICONS_RC, the resource script that OstraTray.rc includes,
# and the target ostratray_icons that writes it.
find_program(OSTRA_HOST_CXX NAMES c++ g++ REQUIRED DOC "The build host's C++ compiler, for build tools")

set(_trayicons_sources ${CMAKE_CURRENT_LIST_DIR}/TrayIconGen.cpp ${CMAKE_CURRENT_LIST_DIR}/TrayIconArt.cpp)
set(_trayicons_headers ${CMAKE_CURRENT_LIST_DIR}/TrayIconArt.h ${CMAKE_CURRENT_LIST_DIR}/Raster.h
    ${CMAKE_CURRENT_LIST_DIR}/../TrayIconTable.h)
set(_trayicons_tool ${CMAKE_BINARY_DIR}/host/trayicons)
set(_trayicons_out ${CMAKE_CURRENT_BINARY_DIR}/trayicons)
set(OSTRA_TRAYICONS_DIR ${_trayicons_out})
set(OSTRA_TRAYICONS_RC ${_trayicons_out}/TrayIcons.rc)
set(_trayicons_flags -std=c++20 -O2 -Wall -Wextra)
if(OSTRA_WERROR)
  list(APPEND _trayicons_flags -Werror)
endif()

add_custom_command(OUTPUT ${_trayicons_tool}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
  COMMAND ${OSTRA_HOST_CXX} ${_trayicons_flags} -o ${_trayicons_tool} ${_trayicons_sources}
  DEPENDS ${_trayicons_sources} ${_trayicons_headers}
  COMMENT "Building the tray-icon generator for the build host"
  VERBATIM)

# The script is written last, after every .ico it names.
add_custom_command(OUTPUT ${OSTRA_TRAYICONS_RC}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_trayicons_out}
  COMMAND ${_trayicons_tool} ${_trayicons_out}
  DEPENDS ${_trayicons_tool}
  COMMENT "Drawing the tray icons"
  VERBATIM)
add_custom_target(ostratray_icons DEPENDS ${OSTRA_TRAYICONS_RC})

# On demand, for whoever changes the pictures: every group at every tray size, light and dark, 16 px magnified.
add_custom_target(tray_icon_sheet
  COMMAND ${_trayicons_tool} --sheet ${_trayicons_out}/sheet
  DEPENDS ${_trayicons_tool}
  COMMENT "Drawing the tray-icon contact sheets into ${_trayicons_out}"
  VERBATIM)
