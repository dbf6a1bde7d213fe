# What `cmake --install` puts in place, in the GNU folders (on Debian, with
# the prefix /usr, the library goes to the multiarch folder):
#   <libdir>/libtldrv.so.1.0.0, its SONAME link libtldrv.so.1 and the
#     development link libtldrv.so;
#   <libdir>/libjpeg-turbo.so, the link to the system's libjpeg.so.62 that the
#     image library loads from its own folder;
#   <includedir>/tldrv/*.h, the host interface's headers (TL_PUBLIC_HEADERS);
#   <libdir>/pkgconfig/tldrv.pc;
#   <libdir>/cmake/tldrv/: tldrvConfig.cmake with the imported target
#     tldrv::tldrv, and its version file;
#   <bindir>/tlhost and tlscan, the example host and the scanning front end.
include(CMakePackageConfigHelpers)

# The headers a host includes. The USB ids header stays in the build tree:
# it is shared with the emulated scanner only.
set(TL_PUBLIC_HEADERS
  tlapi.h tldeviceability.h tldrv_export.h tlimagelib.h tlimprinter.h
  tlnvm.h tlscan.h tlservice.h tlstatus.h)
list(TRANSFORM TL_PUBLIC_HEADERS PREPEND ${CMAKE_SOURCE_DIR}/include/ OUTPUT_VARIABLE _tl_header_paths)

set(TL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tldrv)

target_include_directories(tldrv INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/tldrv>)
install(TARGETS tldrv EXPORT tldrvTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${_tl_header_paths} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tldrv)
install(CODE "set(_tl_link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/${TL_LIBJPEG_TURBO_NAME}\")
  file(REMOVE \"\${_tl_link}\")
  file(CREATE_LINK \"${TL_LIBJPEG62}\" \"\${_tl_link}\" SYMBOLIC)
  message(STATUS \"Installing: \${_tl_link}\")")

install(EXPORT tldrvTargets NAMESPACE tldrv:: DESTINATION ${TL_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/tldrvConfig.cmake.in
  ${CMAKE_BINARY_DIR}/tldrvConfig.cmake INSTALL_DESTINATION ${TL_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/tldrvConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/tldrvConfig.cmake ${CMAKE_BINARY_DIR}/tldrvConfigVersion.cmake
        DESTINATION ${TL_INSTALL_CMAKEDIR})

configure_file(${CMAKE_SOURCE_DIR}/cmake/tldrv.pc.in ${CMAKE_BINARY_DIR}/tldrv.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tldrv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
