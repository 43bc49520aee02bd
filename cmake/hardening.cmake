# Debian's hardening flags, as dpkg-buildflags gives them to the distribution's own packages:
# stack protector, format checks, fortified libc calls (-D_FORTIFY_SOURCE, which needs an
# optimising build), full RELRO and immediate binding. Optimisation, debug information and path
# mapping stay with the build type (and keep compiler caches shared between checkouts). Without
# dpkg-buildflags the build goes on with the compiler's defaults.
# Included before any target exists, so that every target of the project gets the flags.
include_guard(GLOBAL)

find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(DPKG_BUILDFLAGS)
  function(sorvanel_buildflags kind out)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
    if(failed)
      set(flags "")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^-(g.*|O.*|f(file|debug|macro)-prefix-map=.*)$")
    set(${out} ${flags} PARENT_SCOPE)
  endfunction()

  sorvanel_buildflags(CPPFLAGS SORVANEL_HARDENING_CPPFLAGS)
  sorvanel_buildflags(CXXFLAGS SORVANEL_HARDENING_CXXFLAGS)
  sorvanel_buildflags(CFLAGS SORVANEL_HARDENING_CFLAGS)
  sorvanel_buildflags(LDFLAGS SORVANEL_HARDENING_LDFLAGS)
  # One generator expression per flag: a list inside one would be split at its semicolons.
  # glibc warns in every file that fortification is off when a Debug build does not optimise.
  list(TRANSFORM SORVANEL_HARDENING_CPPFLAGS REPLACE "(.+)" "$<$<NOT:$<CONFIG:Debug>>:\\1>")
  list(TRANSFORM SORVANEL_HARDENING_CXXFLAGS REPLACE "(.+)" "$<$<COMPILE_LANGUAGE:CXX>:\\1>")
  list(TRANSFORM SORVANEL_HARDENING_CFLAGS REPLACE "(.+)" "$<$<COMPILE_LANGUAGE:C>:\\1>")
  add_compile_options(${SORVANEL_HARDENING_CPPFLAGS} ${SORVANEL_HARDENING_CXXFLAGS} ${SORVANEL_HARDENING_CFLAGS})
  add_link_options(${SORVANEL_HARDENING_LDFLAGS})
endif()
