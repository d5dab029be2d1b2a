# Installs the built tree into a scratch prefix, then configures, builds and
# runs a consumer of the base and payment libraries with find_package(quarnix)
# and find_package(zorvane), and one with pkg-config (zorvane.pc, which
# requires quarnix.pc). Each is linked statically, so a symbol the library
# uses but does not define fails the link; each runs the library's start-up
# and requests in a scratch directory of its own.
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE rv OUTPUT_QUIET)
if(NOT rv EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/consumer -G Ninja
                        -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER}
                        -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}"
                RESULT_VARIABLE rv OUTPUT_QUIET)
if(NOT rv EQUAL 0)
  message(FATAL_ERROR "consumer configure failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer RESULT_VARIABLE rv OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
if(NOT rv EQUAL 0)
  message(FATAL_ERROR "consumer build failed:\n${out}")
endif()
execute_process(COMMAND ${WORK_DIR}/consumer/consumer ${WORK_DIR}/run_cmake RESULT_VARIABLE rv)
if(NOT rv EQUAL 0)
  message(FATAL_ERROR "consumer run failed")
endif()
# pkg-config, from the installed zorvane.pc and the quarnix.pc it requires
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig:${prefix}/${LIBDIR}/pkgconfig)
foreach(pc quarnix zorvane)
  execute_process(COMMAND ${PKG_CONFIG} --exists --print-errors ${pc} RESULT_VARIABLE rv)
  if(NOT rv EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know ${pc}")
  endif()
endforeach()
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs --static zorvane
                OUTPUT_VARIABLE pc_flags RESULT_VARIABLE rv OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rv EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know zorvane")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(link_flags UNIX_COMMAND "${LINK_FLAGS}")
execute_process(COMMAND ${C_COMPILER} ${SOURCE_DIR}/main.c ${pc_flags} ${link_flags} -o ${WORK_DIR}/pc_consumer
                RESULT_VARIABLE rv)
if(NOT rv EQUAL 0)
  message(FATAL_ERROR "pkg-config consumer build failed")
endif()
execute_process(COMMAND ${WORK_DIR}/pc_consumer ${WORK_DIR}/run_pc RESULT_VARIABLE rv)
if(NOT rv EQUAL 0)
  message(FATAL_ERROR "pkg-config consumer run failed")
endif()
