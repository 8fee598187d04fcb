# The hardening a Debian package's programs get (dpkg-buildflags with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all): fortified libc calls, stack
# protector, format checks, read-only relocations bound at start, PIE.
# Applied to the packaged programs and the project's own libraries they link,
# not to the tests, the benchmarks' own code or the fuzz targets. Sanitizer
# builds get none of it (ASan and _FORTIFY_SOURCE do not go together), nor
# builds without optimisation (_FORTIFY_SOURCE needs it).
#   tavo_harden(TARGET...)

option(TAVO_HARDENING "Build the packaged programs with Debian's hardening flags" ON)

include(CheckPIESupported)

function(tavo_hardening_closure out)
  set(seen ${${out}})
  foreach(t IN LISTS ARGN)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    get_target_property(imported ${t} IMPORTED)
    get_target_property(type ${t} TYPE)
    if(imported OR NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(deps ${t} LINK_LIBRARIES)
    if(deps)
      tavo_hardening_closure(seen ${deps})
    endif()
  endforeach()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(tavo_harden)
  if(NOT TAVO_HARDENING)
    return()
  endif()
  if("${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}" MATCHES "-fsanitize=")
    message(STATUS "Hardening flags left out: a sanitizer build")
    return()
  endif()
  check_pie_supported(LANGUAGES CXX)
  set(targets "")
  tavo_hardening_closure(targets ${ARGN})
  # Optimised configurations only; -U first, in case a toolchain or the
  # environment's CPPFLAGS already defines it.
  set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  foreach(t IN LISTS targets)
    set_property(TARGET ${t} PROPERTY POSITION_INDEPENDENT_CODE ON)
    set_property(TARGET ${t} APPEND PROPERTY COMPILE_OPTIONS
      "$<${optimised}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>"
      -fstack-protector-strong -Wformat -Werror=format-security)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set_property(TARGET ${t} APPEND PROPERTY LINK_OPTIONS "LINKER:-z,relro" "LINKER:-z,now")
    endif()
  endforeach()
  list(JOIN targets " " names)
  message(STATUS "Hardening flags for: ${names}")
endfunction()
