# Installs the build into ROOT, emptied first, as `cmake --install` does for
# an engineer: ctest -P install_fresh.cmake -DROOT=... -DBUILD=...
file(REMOVE_RECURSE ${ROOT})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${ROOT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
