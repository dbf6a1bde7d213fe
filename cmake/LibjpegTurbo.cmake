# libjpeg-turbo is not linked: the image library loads "libjpeg-turbo.so" at
# run time from the folder its own code was loaded from. On Debian that file
# is a symbolic link to the system's libjpeg.so.62 (package libjpeg62-turbo),
# which the build puts beside the driver library and beside every test and
# benchmark program that contains the image library, and the install step
# beside the installed library.
#
# tl_place_libjpeg_turbo(<target>)
#   After <target> is built, "libjpeg-turbo.so" beside it links to
#   TL_LIBJPEG62.
#
# tl_contains_imagelib(<out> <libs...>)
#   <out> is TRUE when one of the libraries (or what they link) holds the
#   image library.
find_library(TL_LIBJPEG62 NAMES libjpeg.so.62)
if(NOT TL_LIBJPEG62)
  message(FATAL_ERROR "libjpeg.so.62 not found: install libjpeg62-turbo (scripts/install-deps.sh)")
endif()
set(TL_LIBJPEG_TURBO_NAME libjpeg-turbo.so)

function(tl_place_libjpeg_turbo target)
  # One link per folder, made by one custom target that every program of that
  # folder depends on: several programs linking at once must not race to
  # create the same file.
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    get_target_property(dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  else()
    get_target_property(dir ${target} LIBRARY_OUTPUT_DIRECTORY)
  endif()
  if(NOT dir)
    get_target_property(dir ${target} BINARY_DIR)
  endif()
  string(MD5 key "${dir}")
  set(link_target tl_libjpeg_turbo_link_${key})
  if(NOT TARGET ${link_target})
    set(link ${dir}/${TL_LIBJPEG_TURBO_NAME})
    add_custom_command(OUTPUT ${link}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${CMAKE_COMMAND} -E rm -f ${link}
      COMMAND ${CMAKE_COMMAND} -E create_symlink ${TL_LIBJPEG62} ${link}
      VERBATIM)
    add_custom_target(${link_target} DEPENDS ${link})
  endif()
  add_dependencies(${target} ${link_target})
endfunction()

function(tl_contains_imagelib out)
  set(found FALSE)
  foreach(lib IN LISTS ARGN)
    if(lib MATCHES "^(tl_imagelib|tldrv|tldrv_internal)$")
      set(found TRUE)
    elseif(NOT lib MATCHES "[$<>]" AND TARGET ${lib})
      get_target_property(imported ${lib} IMPORTED)
      if(NOT imported)
        get_target_property(deps ${lib} LINK_LIBRARIES)
        get_target_property(interface ${lib} INTERFACE_LINK_LIBRARIES)
        set(next)
        foreach(dep IN LISTS deps interface)
          if(dep AND NOT dep MATCHES "-NOTFOUND$")
            list(APPEND next ${dep})
          endif()
        endforeach()
        if(next)
          tl_contains_imagelib(inner ${next})
          if(inner)
            set(found TRUE)
          endif()
        endif()
      endif()
    endif()
    if(found)
      break()
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
