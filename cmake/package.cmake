# What `cmake --install` puts under the prefix, and the Debian package CPack makes of the same
# files (scripts/package; `cpack -G DEB` in a build folder).
#
#   bin/chromav, bin/chromav-monitor, bin/chromav-terminal   the programs (the monitors' rules
#                                             are in display/)
#   share/man/man1/chromav.1.gz, chromav-monitor.1.gz, chromav-terminal.1.gz   the manual pages
#   share/bash-completion/completions/chromav the completion, loaded by bash-completion on first use
#   share/doc/chromav/README.md, copyright, changelog.gz

# gzip -9n: the best compression, and no name or time stamp in the header, so that the same page
# always gives the same bytes.
set(CHROMAV_COMPRESSED_DOCS "")
function(chromav_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "gzip -9n -c \"$1\" >\"$2\"" sh ${source} ${output}
    DEPENDS ${source}
    VERBATIM)
  set(CHROMAV_COMPRESSED_DOCS ${CHROMAV_COMPRESSED_DOCS} ${output} PARENT_SCOPE)
endfunction()
chromav_gzip(${PROJECT_SOURCE_DIR}/docs/chromav.1 ${CMAKE_BINARY_DIR}/chromav.1.gz)
chromav_gzip(${PROJECT_SOURCE_DIR}/docs/chromav-monitor.1 ${CMAKE_BINARY_DIR}/chromav-monitor.1.gz)
chromav_gzip(${PROJECT_SOURCE_DIR}/docs/chromav-terminal.1 ${CMAKE_BINARY_DIR}/chromav-terminal.1.gz)
# The changelog's latest entry names the project's version.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
chromav_gzip(${CMAKE_BINARY_DIR}/changelog ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_target(chromav_compressed_docs ALL DEPENDS ${CHROMAV_COMPRESSED_DOCS})

install(TARGETS chromav RUNTIME DESTINATION bin)
install(FILES ${CMAKE_BINARY_DIR}/chromav.1.gz ${CMAKE_BINARY_DIR}/chromav-monitor.1.gz
        ${CMAKE_BINARY_DIR}/chromav-terminal.1.gz DESTINATION share/man/man1)
install(FILES completion/chromav.bash DESTINATION share/bash-completion/completions RENAME chromav)
install(FILES README.md packaging/copyright ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION share/doc/chromav)

# The package's architecture: the build machine's for a native build, the target's for a cross
# build (Debian's names for the processors the toolchain files name).
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CHROMAV_DEB_ARCH arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(CHROMAV_DEB_ARCH armhf)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(CHROMAV_DEB_ARCH amd64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^i.86$")
    set(CHROMAV_DEB_ARCH i386)
  else()
    set(CHROMAV_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  endif()
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CHROMAV_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE dpkg_status)
  if(NOT dpkg_status EQUAL 0 OR CHROMAV_DEB_ARCH STREQUAL "")
    set(CHROMAV_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME chromav)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Chromavelline developers")
set(CPACK_PACKAGE_CONTACT "Chromavelline developers <chromav@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "raster image converter and viewer for nine classic formats")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "chromav converts one raster image per run between GIF87a, baseline JPEG,\n"
  "TIFF, KVX Raw, TARGA, ILBM, Sun raster, PCX and Macintosh PICT files\n"
  "(MacBinary-wrapped inputs too), reducing true colour to a palette by median\n"
  "cut or a uniform palette, with or without Floyd-Steinberg dithering. It can\n"
  "also print an image's statistics or show it, in a window (chromav-monitor)\n"
  "or drawn in the terminal. Pixels move in bands of 8 rows, so memory stays\n"
  "small whatever the height of the image.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CHROMAV_DEB_ARCH})
set(CPACK_DEBIAN_FILE_NAME chromav_${PROJECT_VERSION}_${CHROMAV_DEB_ARCH}.deb)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Depends: from the shared libraries the programs link, through dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# A cross build's programs are for another processor: dpkg-shlibdeps reads them with that
# architecture's objdump and looks for their libraries in its multiarch folders when told the
# package's architecture. cpack reads this file when it runs.
set(CHROMAV_CPACK_HOST_ARCH "")
if(CMAKE_CROSSCOMPILING)
  set(CHROMAV_CPACK_HOST_ARCH ${CHROMAV_DEB_ARCH})
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/cpack-options.cmake.in ${CMAKE_BINARY_DIR}/CPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackOptions.cmake)
include(CPack)
