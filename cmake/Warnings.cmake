# Warnings for our own code; third-party headers come in as system includes
# and are not checked. They are errors only where VORNLET_WERROR is on: the
# presets (and so CI) turn it on, a plain build leaves it off, so that a
# newer or older compiler's false positive cannot stop a user's build.
option(VORNLET_WERROR "Treat warnings in our own code as errors" OFF)

function(vornlet_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /permissive-)
    if(VORNLET_WERROR)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
      -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
    if(VORNLET_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()
