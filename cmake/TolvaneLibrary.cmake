# The libraries under src/ build with stricter warnings than the tests and tools: -Wshadow on top
# of the project-wide set, and every warning an error when TOLVANE_WERROR is on (the default, and
# what CI builds), so a new warning fails the build rather than scrolling past. Errors apply to
# g++, whose warnings the tree is kept free of; clang (the fuzzing builds) warns differently, and
# its warnings stay warnings.
option(TOLVANE_WERROR "Treat g++ warnings in the libraries under src/ as errors" ON)
set(TOLVANE_LIBRARY_WARNINGS -Wshadow)
if(TOLVANE_WERROR AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TOLVANE_LIBRARY_WARNINGS -Werror)
endif()

# Known compiler false positives, switched off by name for the files that show them only.
# GCC 12's optimiser reports a memcpy of 2^63 bytes "may overlap" in std::string's operator+ when a
# literal joins a temporary (GCC bug 105329); optimised builds show it, Debug builds do not.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set_property(GLOBAL APPEND PROPERTY TOLVANE_FALSE_POSITIVES
    "restrict:src/platform/Files.cpp"
    "restrict:src/common/publickey/OpenSSHPrivateKeyFile.cpp"
    "restrict:src/common/forwarding/ForwardingHandle.cpp"
    "restrict:src/brenlow/ssh/TCPSocketListeningForwardingChannelFactoryImpl.cpp"
    "restrict:src/client/sftp/SftpFile.cpp"
    "restrict:src/client/scp/ScpClient.cpp"
    "restrict:src/mcp/oauth/McpOAuthHandler.cpp")
endif()

# tolvane_library(<name> [PUBLIC deps...] [PRIVATE deps...])
# One library per source folder: every .cpp of the calling folder belongs to it. A folder that
# holds only headers yet becomes an interface library.
function(tolvane_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    set_property(GLOBAL APPEND PROPERTY TOLVANE_LIBRARIES ${name})
    target_link_libraries(${name} ${ARGN})
    target_compile_options(${name} PRIVATE ${TOLVANE_LIBRARY_WARNINGS})
    get_property(false_positives GLOBAL PROPERTY TOLVANE_FALSE_POSITIVES)
    foreach(entry IN LISTS false_positives)
      string(REGEX REPLACE "^([^:]+):(.+)$" "\\1;\\2" parts "${entry}")
      list(GET parts 0 warning)
      list(GET parts 1 file)
      set(path ${CMAKE_SOURCE_DIR}/${file})
      if(path IN_LIST sources)
        set_property(SOURCE ${path} APPEND PROPERTY COMPILE_OPTIONS -Wno-${warning})
      endif()
    endforeach()
  else()
    add_library(${name} INTERFACE)
    string(REPLACE "PUBLIC" "INTERFACE" deps "${ARGN}")
    list(FILTER deps EXCLUDE REGEX "^PRIVATE$")
    target_link_libraries(${name} ${deps})
  endif()
endfunction()
